// The file system of the power-cut test tool, kept in memory: what programs see now (the live
// state) beside what would survive a power cut (the durable state).
//
// Model, strict POSIX and nothing more:
// - A file's data and attributes become durable by fsync or fdatasync of that file (`Sync`).
// - A directory's entries (names created, renamed onto, exchanged, removed) become durable by
//   fsync of that directory (`Sync` of the directory), and only then. Syncing a file never makes
//   its name durable, and syncing a directory never makes the data of the files it names durable.
// - So a file written, synced and renamed into place keeps its old name and contents across a cut
//   until its directory is synced; a new name made durable before its file was synced survives as
//   an empty file.
// - `Cut` replaces the live state by the durable one: what was not synced is gone, as after a power
//   cut. `SyncAll` makes everything durable, as a clean unmount would.
// - Write-back, for tests of programs that do not sync: `SyncPage` makes one page of a file's data
//   durable, as the kernel writes dirty pages back in its own order; a page past the durable end
//   extends it, with zeros for the pages between that never reached the disk.
// Files are regular files and directories only. Inodes are reference counted: one stays while a
// live or durable entry names it, the kernel holds it (lookups) or it is open. The model is not
// thread-safe; its caller serialises every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace powerCut {

using Ino = std::uint64_t;
constexpr Ino kRootIno = 1;
// The unit of write-back.
constexpr std::uint64_t kPage = 4096;

struct Attributes {
    Ino ino = 0;
    bool directory = false;
    mode_t mode = 0;  // permission bits only
    nlink_t links = 0;
    std::uint64_t size = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec atime{}, mtime{}, ctime{};
};

struct AttributeChange {
    std::optional<mode_t> mode;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<std::uint64_t> size;
    std::optional<timespec> atime, mtime;
};

struct DirectoryEntry {
    std::string name;
    Ino ino = 0;
    bool directory = false;
};

struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Every operation returns 0 or an errno value.
class Model {
  public:
    // An empty root directory, durable as it is.
    Model();
    // The tree under a directory (regular files and directories) as the durable and live state;
    // throws std::runtime_error on anything else or a read error.
    static Model Load(const std::filesystem::path& directory);
    // Replaces the content of a directory by the durable state; throws std::filesystem_error.
    void Store(const std::filesystem::path& directory) const;

    // Name operations; those that answer Attributes count one kernel reference (see Forget).
    int Lookup(Ino parent, std::string_view name, Attributes& out);
    int Create(Ino parent, std::string_view name, mode_t mode, Owner owner, bool exclusive,
               bool open, Attributes& out);
    int MakeDirectory(Ino parent, std::string_view name, mode_t mode, Owner owner, Attributes& out);
    int Link(Ino ino, Ino parent, std::string_view name, Attributes& out);
    int Unlink(Ino parent, std::string_view name);
    int RemoveDirectory(Ino parent, std::string_view name);
    // flags: 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
    int Rename(Ino parent, std::string_view name, Ino newParent, std::string_view newName,
               unsigned flags);
    void Forget(Ino ino, std::uint64_t count);

    int GetAttributes(Ino ino, Attributes& out) const;
    int SetAttributes(Ino ino, const AttributeChange& change, Attributes& out);
    int Open(Ino ino, bool directory);
    void Release(Ino ino);
    int Read(Ino ino, std::uint64_t offset, std::size_t size, std::string& out) const;
    // An offset of nullopt appends.
    int Write(Ino ino, std::optional<std::uint64_t> offset, std::string_view bytes);
    int ReadDirectory(Ino ino, std::vector<DirectoryEntry>& out) const;

    // fsync of a file (data and attributes) or of a directory (its entries and attributes).
    int Sync(Ino ino);
    // Write-back of the page at `page` * kPage of a file's live data (nothing past its end).
    int SyncPage(Ino ino, std::uint64_t page);
    // The live inodes of regular files, or of directories, for write-back to pick from.
    std::vector<Ino> Inodes(bool directories) const;
    // The number of pages of a file's live data.
    std::uint64_t Pages(Ino ino) const;
    void Cut();
    void SyncAll();

    std::size_t InodeCount() const { return inodes_.size(); }

  private:
    using Entries = std::map<std::string, Ino, std::less<>>;
    struct Meta {
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        timespec atime{}, mtime{}, ctime{};
    };
    struct Inode {
        bool directory = false;
        std::string data;
        Entries entries;
        Meta meta;
        std::string durableData;
        Entries durableEntries;
        Meta durableMeta;
        Ino parent = 0;  // of a directory, live
        std::uint64_t links = 0;
        std::uint64_t durableLinks = 0;
        std::uint64_t lookups = 0;
        std::uint64_t opens = 0;
    };

    Inode* find(Ino ino);
    const Inode* find(Ino ino) const;
    int directoryOf(Ino parent, Inode*& out);
    Ino add(bool directory, mode_t mode, Owner owner);
    void attach(Ino parent, std::string name, Ino child);
    void detach(Inode& parent, Entries::iterator entry);
    bool isWithin(Ino ino, Ino ancestor) const;
    int exchange(Ino parent, std::string_view name, Ino newParent, std::string_view newName);
    void release(Ino ino);
    void fill(Ino ino, const Inode& node, Attributes& out) const;
    void loadDirectory(const std::filesystem::path& path, Ino ino);
    void storeDirectory(const std::filesystem::path& path, const Inode& node,
                        std::vector<Ino>& above) const;

    std::unordered_map<Ino, Inode> inodes_;
    Ino next_ = kRootIno;
};

}  // namespace powerCut
