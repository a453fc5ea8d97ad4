#pragma once
// A new node file written without a temporary name: an unnamed file of the directory (O_TMPFILE)
// takes the document and is then linked to the node file's name, which thus appears whole in one
// step. It is one directory entry made where a temporary file and its rename make two changes of
// the directory, and a killed process leaves nothing behind, as the unnamed file goes with it.
#include <string>
#include <string_view>

namespace serdeHandling {

// True when the document is the new file at path, made with mode 0660 under the umask. False,
// with nothing left behind, where that way is not open: unnamed files refused (FUSE, older file
// systems), no /proc to link through, the name taken meanwhile or any other failure; the caller
// then saves the usual way, which reports a failure of its own.
bool LinkNewFile(std::string_view directory, const std::string& path, std::string_view document);

}  // namespace serdeHandling
