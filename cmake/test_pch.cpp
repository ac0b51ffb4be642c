// The unit that builds the test programs' precompiled header (see
// cmake/build_time.cmake); it has no code of its own.
