/*
 * Maps a request target to a resource and the key text inside it by comparing prefixes and
 * suffixes, decoding nothing. Below "/api/", the target "/api/keys/a%2Fb/revisions?limit=5" loses
 * its query and prefix and yields kRevisions with RawKey "a%2Fb".
 */
#include "tessaran_utils/HttpHandlers/restApi/apiTarget.hpp"

namespace restApi {
namespace {

constexpr std::string_view kKeysPath = "keys";
constexpr std::string_view kKeyPrefix = "keys/";
constexpr std::string_view kTxnPath = "txn";
constexpr std::string_view kRevisionsSuffix = "/revisions";
constexpr std::string_view kCompactSuffix = "/compact";

// One suffix at most is cut: "a/compact/revisions" means the revisions of "a/compact". A bare
// "revisions" lacks the "/" and is a key.
apiTarget keyTarget(std::string_view rest) {
    if (rest.ends_with(kRevisionsSuffix)) {
        return {resource::kRevisions, rest.substr(0, rest.size() - kRevisionsSuffix.size())};
    }
    if (rest.ends_with(kCompactSuffix)) {
        return {resource::kCompact, rest.substr(0, rest.size() - kCompactSuffix.size())};
    }
    return {resource::kKey, rest};
}

}  // namespace

apiTarget parseTarget(std::string_view apiPath, std::string_view rawTarget) {
    std::string_view path = rawTarget.substr(0, rawTarget.find('?'));
    if (!path.starts_with(apiPath)) {
        return {};
    }
    path.remove_prefix(apiPath.size());
    if (path == kKeysPath) {
        return {resource::kKeys, {}};
    }
    if (path == kTxnPath) {
        return {resource::kTxn, {}};
    }
    if (!path.starts_with(kKeyPrefix)) {
        return {};
    }
    return keyTarget(path.substr(kKeyPrefix.size()));
}

}  // namespace restApi
