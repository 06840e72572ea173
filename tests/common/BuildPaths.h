#pragma once

// Files of the build that tests use (the client executable, the stand-in core variants) are compiled in
// as paths relative to the test executable's own folder: compile lines then carry no absolute path of the
// checkout, so a build of the same tree in another folder reuses every compiled object.
namespace testpaths {

// The absolute path of `relative`, read from the folder of the running executable. The text lives as long
// as the process, so it can stand wherever a string literal did.
const char* besideExecutable(const char* relative);

}  // namespace testpaths
