/*
 * Checks by table how a request target under "/v1/" is split into a resource kind and a raw key.
 */
#include "tessaran_utils/HttpHandlers/restApi/apiTarget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using restApi::resource;

struct TargetCase {
    std::string target;
    resource expected;
    // The key as it was sent, with percent escapes left undecoded; empty when the target has no
    // key.
    std::string rawKey;
};

TEST(ParseTarget, Table) {
    // The query is cut off first, so "a?x=/revisions" is plain key "a". A trailing "/revisions" or
    // "/compact" counts just after a non-empty key and a literal slash: "/v1/keys/revisions" is
    // the key "revisions", and "a%2Frevisions" stays whole.
    const std::vector<TargetCase> cases = {
        {"/v1/keys", resource::kKeys, ""},
        {"/v1/keys?prefix=a&limit=2", resource::kKeys, ""},
        {"/v1/txn", resource::kTxn, ""},
        {"/v1/keys/a", resource::kKey, "a"},
        {"/v1/keys/a/b/c?revision=1", resource::kKey, "a/b/c"},
        {"/v1/keys/a%2Fb", resource::kKey, "a%2Fb"},
        {"/v1/keys/a//b", resource::kKey, "a//b"},
        {"/v1/keys/", resource::kKey, ""},
        {"/v1/keys/a/revisions", resource::kRevisions, "a"},
        {"/v1/keys/a/b/revisions?from=2", resource::kRevisions, "a/b"},
        {"/v1/keys/a%2Frevisions", resource::kKey, "a%2Frevisions"},
        {"/v1/keys/revisions", resource::kKey, "revisions"},
        {"/v1/keys/a/compact?before=3", resource::kCompact, "a"},
        {"/v1/keys/a/compacts", resource::kKey, "a/compacts"},
        {"/v1/keys/a?x=/revisions", resource::kKey, "a"},
        {"/v1/", resource::kUnknown, ""},
        {"/v1/keysx", resource::kUnknown, ""},
        {"/v1/txn/", resource::kUnknown, ""},
        {"/v2/keys/a", resource::kUnknown, ""},
        {"/v1/KEYS/a", resource::kUnknown, ""},
    };
    for (const TargetCase& c : cases) {
        const restApi::apiTarget parsed = restApi::parseTarget("/v1/", c.target);
        EXPECT_EQ(parsed.Resource, c.expected) << c.target;
        EXPECT_EQ(parsed.RawKey, c.rawKey) << c.target;
    }
}

}  // namespace
