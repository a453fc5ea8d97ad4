/*
 * Serves a fixed program record as JSON and also exposes it as key and value pairs. Both forms are
 * built from the one constant kVersion, but each spells out the keys and their order for itself.
 * The handler sends a text that is encoded on first use and then shared by later requests.
 */
#include "versionInfo/versionInfo.hpp"

#include <string>
#include <string_view>

#include "essentials/injectJsonRespHeader.hpp"
#include "platform/json/writer.hpp"

namespace versionInfo {
namespace {

struct versionRecord {
    std::string_view ProgramName;
    std::string_view Version;
    std::string_view BuildTime;
    std::string_view Autor;
    std::string_view Contact;
    std::string_view Infos;
};

constexpr versionRecord kVersion{
    .ProgramName = "tessaran",
    .Version = "1.0.0",
    .BuildTime = "2018-02-17__18:34.000",
    .Autor = "The tessaran maintainers",
    .Contact = "maintainers@tessaran.example",
    .Infos = "tessaran project: a key-value document store with revision history over HTTP",
};

// Members with an empty value are left out of the record; none of the fixed values is empty,
// so every member is written.
static_assert(!kVersion.ProgramName.empty() && !kVersion.Version.empty() &&
              !kVersion.BuildTime.empty() && !kVersion.Autor.empty() && !kVersion.Contact.empty() &&
              !kVersion.Infos.empty());

// The order of the calls sets the order of the members. Values are not tested for emptiness here;
// the assertion above covers kVersion, the one record passed in. The keys are what clients
// receive, so a changed spelling changes the reply, and RecordFields() has to be changed with it.
std::string encode(const versionRecord& record) {
    platform::json::Writer json(platform::json::Layout::kIndented);
    json.BeginObject();
    json.Key("program_name");
    json.String(record.ProgramName);
    json.Key("version");
    json.String(record.Version);
    json.Key("build_time");
    json.String(record.BuildTime);
    json.Key("autor");
    json.String(record.Autor);
    json.Key("contact");
    json.String(record.Contact);
    json.Key("infos");
    json.String(record.Infos);
    json.EndObject();
    return json.Release();
}

}  // namespace

// The returned views point at string literals, so they stay valid for the life of the program. A
// new field needs a larger array size here and in the header.
std::array<std::pair<std::string_view, std::string_view>, 6> RecordFields() {
    return {{{"program_name", kVersion.ProgramName},
             {"version", kVersion.Version},
             {"build_time", kVersion.BuildTime},
             {"autor", kVersion.Autor},
             {"contact", kVersion.Contact},
             {"infos", kVersion.Infos}}};
}

namespace {

// The record never changes, so its bytes are encoded once.
const std::string& encodedVersion() {
    // Initialised on the first call, with concurrent first callers waiting for it, so handlers can
    // share the string without a lock.
    static const std::string encoded = encode(kVersion);
    return encoded;
}

}  // namespace

void VerInfoFinalHandler(platform::http::ResponseWriter& writer, const platform::http::Request&) {
    essentials::InjectJSONTypeToHeader(writer);
    writer.Write(encodedVersion());
}

}  // namespace versionInfo
