#pragma once
// One generated object of the injector: the node document of the key System_Name_<objNbr> in
// the layout the server writes, and the write of that document as the key's node file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vendrik/utils/cmdParser.hpp"

namespace generator {

// Room for the longest document, that of the largest object number.
inline constexpr std::size_t kMaxDocumentSize = 512;

class JObjGenerator {
  public:
    // Writes the document to fullPath (create, truncate, mode 0660), reports a failure on
    // standard error, then lowers the wait group of the synchroniser. True when the whole
    // document was written; a failed write leaves no partial file behind.
    bool WriteIntoTarget();

    std::string_view Document() const { return {jObj_.data(), jObjSize_}; }
    const std::string& FullPath() const { return fullPath_; }

  private:
    friend JObjGenerator NewWorker(std::int64_t objNbr, const std::string& wPath,
                                   utils::ParaController& syncer);
    JObjGenerator(std::int64_t objNbr, const std::string& wPath, utils::ParaController& syncer);
    void generateJObj();

    std::int64_t objNbr_;
    std::array<char, kMaxDocumentSize> jObj_;
    std::size_t jObjSize_ = 0;
    std::string wPath_;
    std::string fullPath_;
    utils::ParaController* syncer_;
};

// The object numbered objNbr, its path and document already generated.
JObjGenerator NewWorker(std::int64_t objNbr, const std::string& wPath,
                        utils::ParaController& syncer);

// The fewest significant digits that read back as the same double, in exponent form (at least
// two exponent digits) when the decimal exponent is below -4 or at least 6: 0.99999999,
// 1.00000099999999e+06. The text is written into out.
inline constexpr std::size_t kMaxShortestSize = 32;
std::string_view FormatShortest(double value, std::array<char, kMaxShortestSize>& out);

}  // namespace generator
