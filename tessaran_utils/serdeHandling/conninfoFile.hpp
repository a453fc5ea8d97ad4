#pragma once
// The connection string of the `postgres` driver kept in a file of its own
// (`postgres_conninfo_file`), so that it may take any form libpq reads (key=value pairs with
// blanks, URIs, several hosts) and carry a password that the settings file and the log never show.
// The file is a secret: one that others may read is refused, as libpq refuses such a password file.
#include <string>
#include <utility>

#include "platform/process/error.hpp"

namespace serdeHandling {

// The connection string the file holds, blanks and line ends around it removed; or why it cannot
// be used. The error never quotes the file's content.
std::pair<std::string, platform::Error> ReadConninfoFile(const std::string& path);

}  // namespace serdeHandling
