# The studio's source files, in the order they are joined. app.js is the
# scripts wrapped in one function scope (nothing leaks onto window); app.css is
# the style sheets one after another; index.html is the shell as written.
set(KAVO_WEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KAVO_WEB_HTML ${KAVO_WEB_DIR}/index.html)
set(KAVO_WEB_JS)
foreach(f
    labels text paragraphs tags schema routing merge tracking
    dom icons store api state
    layout log toasts dialog form editor composer submit tracker queue preview library
    hub market proposal panels projects engines copilot directorsettings merging main)
  list(APPEND KAVO_WEB_JS ${KAVO_WEB_DIR}/src/${f}.js)
endforeach()
set(KAVO_WEB_CSS)
foreach(f base layout composer editor queue preview library dialog hub switchers copilot)
  list(APPEND KAVO_WEB_CSS ${KAVO_WEB_DIR}/styles/${f}.css)
endforeach()
