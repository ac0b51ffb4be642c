// Which images each task gets, and into which input fields they go.

var MULTI_IMAGE_MAX = 4;

// Image paths for one paragraph, in order: the scene card's start image,
// then the images tagged in the paragraph (or, without tags, all reference
// images when the card has a start image); without a start image and
// without tags, mode "pair" gives the reference image at the paragraph's
// position and mode "shared" all reference images.
function ImagesForParagraph(opts) {
  var refs = opts.refs || [];
  var tagged = opts.tagged || [];
  var list = [];
  if (opts.sceneStart) list.push(opts.sceneStart);
  if (tagged.length) {
    list = list.concat(tagged);
  } else if (opts.sceneStart) {
    list = list.concat(refs);
  } else if (opts.mode === 'pair') {
    if (refs[opts.index]) list.push(refs[opts.index]);
  } else {
    list = list.concat(refs);
  }
  var seen = {};
  return list.filter(function (p) {
    if (seen[p]) return false;
    seen[p] = true;
    return true;
  });
}

// Puts the images into the plan's image fields: with a single and a
// multiple field, the first goes to the single one and the next (up to 4) to
// the multiple one; with only a multiple field the first 4; with only a
// single field the first. Scene images: the start image fills "startImage"
// when the schema has no image field at all, and the end image "tailImage"
// when the schema has that property.
function RouteImages(plan, images, input, scene) {
  var single = plan.singleImage;
  var multi = plan.multiImage;
  var rest = images.slice();
  if (single && rest.length && IsEmptyValue(input[single])) input[single] = rest.shift();
  if (multi && rest.length) input[multi] = rest.slice(0, MULTI_IMAGE_MAX);
  if (scene && scene.start && !single && !multi && IsEmptyValue(input.startImage)) input.startImage = scene.start;
  if (scene && scene.end && Object.prototype.hasOwnProperty.call(plan.props, 'tailImage')) input.tailImage = scene.end;
  return input;
}

function CloneJson(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

// The tasks that the composer's content makes. `paragraphs` are
// {text, start, end} (start/end: scene image paths); `refs` are {path, tag}.
// Each result: {prompt (the text shown), input, images}.
function BuildTaskSpecs(opts) {
  var plan = opts.plan;
  var refs = opts.refs || [];
  var tags = refs.map(function (r) { return r.tag; });
  var refPaths = refs.map(function (r) { return r.path; });
  var base = opts.formInput || {};
  var paragraphs = opts.paragraphs || [];
  if (!plan.promptField) {
    // One task from the form alone.
    var first = paragraphs[0] || { text: '' };
    var images = ImagesForParagraph({ sceneStart: first.start, tagged: [], refs: refPaths, mode: opts.mode, index: 0 });
    var input0 = RouteImages(plan, images, CloneJson(base), first);
    return [{ prompt: first.text || opts.title || '', input: input0, images: images }];
  }
  if (!paragraphs.length) paragraphs = [{ text: '' }];
  return paragraphs.map(function (para, index) {
    var found = FindTags(para.text, tags);
    var tagged = found.map(function (t) { return refPaths[tags.indexOf(t)]; });
    var text = StripTags(para.text, tags);
    var input = CloneJson(base);
    input[plan.promptField] = text;
    var images = ImagesForParagraph({ sceneStart: para.start, tagged: tagged, refs: refPaths, mode: opts.mode, index: index });
    RouteImages(plan, images, input, para);
    return { prompt: text || para.text, input: input, images: images };
  });
}
