/*
 * Keeps a file tree in memory twice over, a live state that programs change and a durable state
 * that a power cut leaves behind. Each inode holds both as parallel fields for data, attributes
 * and entries; operations touch the live side, and Sync, SyncPage and SyncAll copy live to
 * durable. Cut copies the other way, and Load and Store move the durable tree from and to a real
 * directory. Four counts (live names, durable names, lookups, opens) decide how long an inode
 * stays, and release frees it when they reach zero. There is no locking here, so callers must
 * serialise their calls, as main.cpp does with its mutex.
 */
#include "tests/tools/powerCut/model.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace powerCut {
namespace {

constexpr std::size_t kMaxName = 255;
// Includes the set-user, set-group and sticky bits. The file type is cut off because the inode
// keeps it as its directory flag.
constexpr mode_t kPermissionBits = 07777;

timespec now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// "." and ".." are refused because they are not stored as entries; opOpendir adds them to a
// listing. Length is checked apart from this, since it has its own error code.
bool validName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without this check a file that cannot be opened would load as an empty one.
    if (in.bad() || !in.is_open()) {
        throw std::runtime_error("powercut_fs: cannot read " + path.string());
    }
    return content;
}

void writeFile(const std::filesystem::path& path, const std::string& data, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closed before the check, because buffered bytes may reach the file, and fail to, only at the
    // close.
    out.close();
    if (!out) {
        throw std::filesystem::filesystem_error("cannot write", path,
                                                std::make_error_code(std::errc::io_error));
    }
    // Set last, so that a mode without write permission cannot stop the file from being written.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

}  // namespace

Model::Model() {
    // The first inode added has to get the number kRootIno, since Load, release and isWithin find
    // the root by it.
    const Ino root = add(true, 0755, Owner{::getuid(), ::getgid()});
    Inode& node = inodes_.at(root);
    node.parent = root;
    node.durableMeta = node.meta;
}

// Of the root only the mode is taken from the backing directory; its owner is the user and group
// running the process. The caller gets a model whose live and durable states agree.
Model Model::Load(const std::filesystem::path& directory) {
    Model model;
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::runtime_error("powercut_fs: " + directory.string() + " is not a directory");
    }
    Inode& root = model.inodes_.at(kRootIno);
    root.meta.mode = st.st_mode & kPermissionBits;
    root.durableMeta = root.meta;
    model.loadDirectory(directory, kRootIno);
    return model;
}

// Each directory entry gets a fresh inode, so two hard links to one backing file load as two
// separate files with one link each.
void Model::loadDirectory(const std::filesystem::path& path, Ino ino) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        struct stat st {};
        // lstat does not follow symbolic links, so a link is refused below instead of being loaded
        // as its target.
        if (::lstat(entry.path().c_str(), &st) != 0) {
            throw std::runtime_error("powercut_fs: cannot stat " + entry.path().string());
        }
        const bool directory = S_ISDIR(st.st_mode);
        if (!directory && !S_ISREG(st.st_mode)) {
            throw std::runtime_error("powercut_fs: " + entry.path().string() +
                                     " is neither a regular file nor a directory");
        }
        const Ino child = add(directory, st.st_mode & kPermissionBits, Owner{st.st_uid, st.st_gid});
        Inode& node = inodes_.at(child);
        node.meta.atime = st.st_atim;
        node.meta.mtime = st.st_mtim;
        node.meta.ctime = st.st_ctim;
        if (!directory) {
            node.data = readFile(entry.path());
        }
        node.durableData = node.data;
        node.durableMeta = node.meta;
        // Counts the name that the parent's durableEntries will hold once they are copied after
        // the loop.
        node.durableLinks = 1;
        attach(ino, entry.path().filename().string(), child);
        if (directory) {
            loadDirectory(entry.path(), child);
        }
    }
    // Copied after the loop, because each attach adds an entry and changes the directory's times.
    Inode& loaded = inodes_.at(ino);
    loaded.durableEntries = loaded.entries;
    loaded.durableMeta = loaded.meta;
}

// Writes the durable state alone; live changes that were not synced are left out, so SyncAll or
// Cut comes first. The directory is emptied before, so names that are durably gone disappear from
// it too. Contents and modes are written, owners and times are not.
void Model::Store(const std::filesystem::path& directory) const {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::filesystem::remove_all(entry.path());
    }
    std::vector<Ino> path{kRootIno};
    storeDirectory(directory, inodes_.at(kRootIno), path);
    // The mode comes after the contents, here and for each subdirectory, since a directory without
    // write permission could refuse its own entries.
    std::filesystem::permissions(
        directory, static_cast<std::filesystem::perms>(inodes_.at(kRootIno).durableMeta.mode));
}

// Directories renamed between partly synced parents can name each other durably; such a cycle is
// written once, down to where it closes.
void Model::storeDirectory(const std::filesystem::path& path, const Inode& node,
                           std::vector<Ino>& above) const {
    // An inode with two durable names is written under both. If x moved from a to b and only b was
    // synced, a/x and b/x both appear, as two independent copies.
    for (const auto& [name, ino] : node.durableEntries) {
        const Inode& child = inodes_.at(ino);
        const std::filesystem::path target = path / name;
        if (!child.directory) {
            writeFile(target, child.durableData, child.durableMeta.mode);
            continue;
        }
        // Compares with the directories on the way down, not with all those written so far, so a
        // directory named in two separate places is still written twice.
        if (std::find(above.begin(), above.end(), ino) != above.end()) {
            continue;
        }
        std::filesystem::create_directory(target);
        above.push_back(ino);
        storeDirectory(target, child, above);
        above.pop_back();
        std::filesystem::permissions(target,
                                     static_cast<std::filesystem::perms>(child.durableMeta.mode));
    }
}

Model::Inode* Model::find(Ino ino) {
    const auto it = inodes_.find(ino);
    return it == inodes_.end() ? nullptr : &it->second;
}

const Model::Inode* Model::find(Ino ino) const {
    const auto it = inodes_.find(ino);
    return it == inodes_.end() ? nullptr : &it->second;
}

// Sets out even when it returns ENOTDIR, so callers must look at the result and not at the
// pointer.
int Model::directoryOf(Ino parent, Inode*& out) {
    out = find(parent);
    if (out == nullptr) {
        return ENOENT;
    }
    return out->directory ? 0 : ENOTDIR;
}

// The new inode has all its counts at zero, so it must be attached before anything calls release
// on it. Numbers come from a rising counter and are not handed out again when an inode is freed.
Ino Model::add(bool directory, mode_t mode, Owner owner) {
    const Ino ino = next_++;
    Inode& node = inodes_[ino];
    node.directory = directory;
    const timespec t = now();
    node.meta = Meta{mode & kPermissionBits, owner.uid, owner.gid, t, t, t};
    // Never synced: a durable entry naming it finds an empty file.
    node.durableMeta = node.meta;
    return ino;
}

// The name must be free: emplace leaves an existing entry alone, yet the child's link count would
// still go up. Only the live side changes; the name becomes durable when the parent is synced.
void Model::attach(Ino parent, std::string name, Ino child) {
    Inode& directory = inodes_.at(parent);
    directory.entries.emplace(std::move(name), child);
    directory.meta.mtime = directory.meta.ctime = now();
    Inode& node = inodes_.at(child);
    ++node.links;
    if (node.directory) {
        node.parent = parent;
    }
}

void Model::detach(Inode& parent, Entries::iterator entry) {
    // Read before the erase, which invalidates the iterator.
    const Ino child = entry->second;
    parent.entries.erase(entry);
    parent.meta.mtime = parent.meta.ctime = now();
    --inodes_.at(child).links;
    // The child may be gone after this, so callers must not use references to it.
    release(child);
}

// Frees an inode nothing refers to any more, and what only it referred to.
void Model::release(Ino ino) {
    // A work list takes the place of recursion, so a deep tree cannot exhaust the stack.
    std::vector<Ino> pending{ino};
    while (!pending.empty()) {
        const Ino current = pending.back();
        pending.pop_back();
        const auto it = inodes_.find(current);
        // The root has no name in any parent, so its counts can be zero while it is in use. A
        // child named by both the live and the durable entries of a freed directory is queued
        // twice, and is missing the second time.
        if (current == kRootIno || it == inodes_.end()) {
            continue;
        }
        const Inode& node = it->second;
        // A synced file that is unlinked has links 0 but durableLinks 1 until its directory is
        // synced, because a cut must bring it back. An open file without a name is held by opens
        // in the same way.
        if (node.links + node.durableLinks + node.lookups + node.opens != 0) {
            continue;
        }
        for (const auto& [name, child] : node.entries) {
            --inodes_.at(child).links;
            pending.push_back(child);
        }
        for (const auto& [name, child] : node.durableEntries) {
            --inodes_.at(child).durableLinks;
            pending.push_back(child);
        }
        inodes_.erase(it);
    }
}

// Follows parent links upwards, and an inode counts as within itself. For a move of /a into /a/b
// the walk goes from b to a and returns true, so Rename refuses it.
bool Model::isWithin(Ino ino, Ino ancestor) const {
    Ino current = ino;
    // The bound ends the walk when parents form a cycle: a path without one cannot have more steps
    // than there are inodes.
    for (std::size_t steps = 0; steps <= inodes_.size(); ++steps) {
        if (current == ancestor) {
            return true;
        }
        if (current == kRootIno) {
            return false;
        }
        current = inodes_.at(current).parent;
    }
    return true;  // a cycle left by a cut: refuse the move
}

void Model::fill(Ino ino, const Inode& node, Attributes& out) const {
    out.ino = ino;
    out.directory = node.directory;
    out.mode = node.meta.mode;
    out.uid = node.meta.uid;
    out.gid = node.meta.gid;
    out.atime = node.meta.atime;
    out.mtime = node.meta.mtime;
    out.ctime = node.meta.ctime;
    out.size = node.directory ? 4096 : node.data.size();
    out.links = node.links;
    if (node.directory) {
        // A directory reports two links plus one for the ".." of each subdirectory, so three
        // subdirectories and five files give 5. The stored links count stays the number of names,
        // which release depends on.
        out.links = 2;
        for (const auto& [name, child] : node.entries) {
            out.links += inodes_.at(child).directory ? 1 : 0;
        }
    }
}

int Model::Lookup(Ino parent, std::string_view name, Attributes& out) {
    Inode* directory = nullptr;
    if (int failed = directoryOf(parent, directory)) {
        return failed;
    }
    const auto entry = directory->entries.find(name);
    if (entry == directory->entries.end()) {
        return name.size() > kMaxName ? ENAMETOOLONG : ENOENT;
    }
    Inode& node = inodes_.at(entry->second);
    // The kernel counts each successful entry reply as one reference and gives it back through
    // Forget. Missing one here would let release free an inode the kernel still uses.
    ++node.lookups;
    fill(entry->second, node, out);
    return 0;
}

// Serves mknod (exclusive, not opened) and create (opened). An existing file is returned as it is
// when exclusive is false, and mode and owner are then ignored. Syncing the new file does not make
// its name durable; that takes a Sync of the parent.
int Model::Create(Ino parent, std::string_view name, mode_t mode, Owner owner, bool exclusive,
                  bool open, Attributes& out) {
    Inode* directory = nullptr;
    if (int failed = directoryOf(parent, directory)) {
        return failed;
    }
    if (!validName(name)) {
        return EINVAL;
    }
    if (name.size() > kMaxName) {
        return ENAMETOOLONG;
    }
    if (const auto entry = directory->entries.find(name); entry != directory->entries.end()) {
        Inode& existing = inodes_.at(entry->second);
        if (exclusive) {
            return EEXIST;
        }
        if (existing.directory) {
            return EISDIR;
        }
        ++existing.lookups;
        // Counts the open within the same call, so the file cannot be freed between its creation
        // and its first use. Release takes it back.
        existing.opens += open ? 1 : 0;
        fill(entry->second, existing, out);
        return 0;
    }
    const Ino ino = add(false, mode, owner);
    attach(parent, std::string(name), ino);
    Inode& node = inodes_.at(ino);
    node.lookups = 1;
    node.opens = open ? 1 : 0;
    fill(ino, node, out);
    return 0;
}

int Model::MakeDirectory(Ino parent, std::string_view name, mode_t mode, Owner owner,
                         Attributes& out) {
    Inode* directory = nullptr;
    if (int failed = directoryOf(parent, directory)) {
        return failed;
    }
    if (!validName(name)) {
        return EINVAL;
    }
    if (name.size() > kMaxName) {
        return ENAMETOOLONG;
    }
    if (directory->entries.contains(name)) {
        return EEXIST;
    }
    const Ino ino = add(true, mode, owner);
    attach(parent, std::string(name), ino);
    Inode& node = inodes_.at(ino);
    // The reply that carries the new directory is a reference held by the kernel, as in Lookup.
    node.lookups = 1;
    fill(ino, node, out);
    return 0;
}

int Model::Link(Ino ino, Ino parent, std::string_view name, Attributes& out) {
    Inode* directory = nullptr;
    if (int failed = directoryOf(parent, directory)) {
        return failed;
    }
    Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    if (node->directory) {
        // A directory has a single parent field, which a second name would make ambiguous.
        return EPERM;
    }
    if (!validName(name)) {
        return EINVAL;
    }
    if (directory->entries.contains(name)) {
        return EEXIST;
    }
    attach(parent, std::string(name), ino);
    node->meta.ctime = now();
    ++node->lookups;
    fill(ino, *node, out);
    return 0;
}

int Model::Unlink(Ino parent, std::string_view name) {
    Inode* directory = nullptr;
    if (int failed = directoryOf(parent, directory)) {
        return failed;
    }
    const auto entry = directory->entries.find(name);
    if (entry == directory->entries.end()) {
        return ENOENT;
    }
    if (inodes_.at(entry->second).directory) {
        return EISDIR;
    }
    // Removes the live name only. The data stays readable through open handles, and the durable
    // name stays until the parent is synced.
    detach(*directory, entry);
    return 0;
}

int Model::RemoveDirectory(Ino parent, std::string_view name) {
    Inode* directory = nullptr;
    if (int failed = directoryOf(parent, directory)) {
        return failed;
    }
    const auto entry = directory->entries.find(name);
    if (entry == directory->entries.end()) {
        return ENOENT;
    }
    const Inode& node = inodes_.at(entry->second);
    if (!node.directory) {
        return ENOTDIR;
    }
    // Looks at live entries alone; durable ones may remain and return with a cut if the parent was
    // not synced.
    if (!node.entries.empty()) {
        return ENOTEMPTY;
    }
    detach(*directory, entry);
    return 0;
}

// All checks come before the first change, so a failed rename leaves the tree as it was. The two
// directories become durable separately: if only the new parent is synced before a cut, the inode
// has both names, and if only the old one is, it has neither.
int Model::Rename(Ino parent, std::string_view name, Ino newParent, std::string_view newName,
                  unsigned flags) {
    Inode* from = nullptr;
    Inode* to = nullptr;
    if (int failed = directoryOf(parent, from)) {
        return failed;
    }
    if (int failed = directoryOf(newParent, to)) {
        return failed;
    }
    if (flags == RENAME_EXCHANGE) {
        return exchange(parent, name, newParent, newName);
    }
    // Also refuses RENAME_EXCHANGE combined with RENAME_NOREPLACE, as the test above matches the
    // exchange flag alone.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
        return EINVAL;
    }
    const auto source = from->entries.find(name);
    if (source == from->entries.end()) {
        return ENOENT;
    }
    if (!validName(newName)) {
        return EINVAL;
    }
    if (newName.size() > kMaxName) {
        return ENAMETOOLONG;
    }
    const Ino moving = source->second;
    const bool directory = inodes_.at(moving).directory;
    if (directory && isWithin(newParent, moving)) {
        return EINVAL;
    }
    if (const auto target = to->entries.find(newName); target != to->entries.end()) {
        // Both names are hard links to one file; as POSIX asks, nothing happens and both stay.
        if (target->second == moving) {
            return 0;
        }
        if ((flags & RENAME_NOREPLACE) != 0) {
            return EEXIST;
        }
        const Inode& replaced = inodes_.at(target->second);
        if (directory && !replaced.directory) {
            return ENOTDIR;
        }
        if (!directory && replaced.directory) {
            return EISDIR;
        }
        if (replaced.directory && !replaced.entries.empty()) {
            return ENOTEMPTY;
        }
        ++inodes_.at(moving).links;  // keeps it while the replaced entry goes
        detach(*to, target);
        --inodes_.at(moving).links;
    }
    // Erased by hand, not through detach, which would call release while the inode has no live
    // name and could free it before attach gives it the new one.
    from->entries.erase(from->entries.find(name));
    from->meta.mtime = from->meta.ctime = now();
    --inodes_.at(moving).links;
    attach(newParent, std::string(newName), moving);
    inodes_.at(moving).meta.ctime = now();
    return 0;
}

// The two entries trade their inodes; each keeps one name, so no link count changes. Like any
// change of names, it is durable once both directories are synced.
int Model::exchange(Ino parent, std::string_view name, Ino newParent, std::string_view newName) {
    Inode& from = inodes_.at(parent);
    Inode& to = inodes_.at(newParent);
    const auto source = from.entries.find(name);
    const auto target = to.entries.find(newName);
    if (source == from.entries.end() || target == to.entries.end()) {
        return ENOENT;
    }
    if (source->second == target->second) {
        return 0;
    }
    // Either directory could end up inside itself: swapping /a with /a/b/c would put a below its
    // own child b. For a file the walk finds no match, since it passes through directories only.
    if (isWithin(newParent, source->second) || isWithin(parent, target->second)) {
        return EINVAL;
    }
    std::swap(source->second, target->second);
    // After the swap source->second is the inode now found in parent, and target->second the one
    // in newParent.
    for (const auto& [directory, ino] :
         {std::pair{parent, source->second}, std::pair{newParent, target->second}}) {
        Inode& moved = inodes_.at(ino);
        if (moved.directory) {
            moved.parent = directory;
        }
        moved.meta.ctime = now();
    }
    from.meta.mtime = from.meta.ctime = now();
    to.meta.mtime = to.meta.ctime = now();
    return 0;
}

void Model::Forget(Ino ino, std::uint64_t count) {
    Inode* node = find(ino);
    if (node == nullptr) {
        return;
    }
    // Capped at the present count, so a count that is too large cannot wrap the unsigned number
    // around and hold the inode for good.
    node->lookups -= std::min(node->lookups, count);
    release(ino);
}

int Model::GetAttributes(Ino ino, Attributes& out) const {
    const Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    fill(ino, *node, out);
    return 0;
}

int Model::SetAttributes(Ino ino, const AttributeChange& change, Attributes& out) {
    Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    if (change.size && node->directory) {
        return EISDIR;
    }
    if (change.mode) {
        node->meta.mode = *change.mode & kPermissionBits;
    }
    if (change.uid) {
        node->meta.uid = *change.uid;
    }
    if (change.gid) {
        node->meta.gid = *change.gid;
    }
    if (change.size) {
        // Growing fills the new part with zero bytes, as truncate does.
        node->data.resize(*change.size);
        // Comes before the explicit times, so that an mtime in the same request wins.
        node->meta.mtime = now();
    }
    if (change.atime) {
        node->meta.atime = *change.atime;
    }
    if (change.mtime) {
        node->meta.mtime = *change.mtime;
    }
    node->meta.ctime = now();
    fill(ino, *node, out);
    return 0;
}

int Model::Open(Ino ino, bool directory) {
    Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    if (node->directory != directory) {
        return directory ? ENOTDIR : EISDIR;
    }
    // Each successful Open needs one Release, or the inode stays after its last name is gone.
    ++node->opens;
    return 0;
}

void Model::Release(Ino ino) {
    Inode* node = find(ino);
    if (node == nullptr || node->opens == 0) {
        return;
    }
    --node->opens;
    // The last close of a file that has no names and no lookups left frees it here.
    release(ino);
}

int Model::Read(Ino ino, std::uint64_t offset, std::size_t size, std::string& out) const {
    const Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    if (node->directory) {
        return EISDIR;
    }
    out.clear();
    // substr throws for an offset past the end, so such a read returns no bytes, which means end
    // of file. Near the end it shortens the read: offset 8 and size 100 in a 10-byte file give 2
    // bytes.
    if (offset < node->data.size()) {
        out = node->data.substr(offset, size);
    }
    return 0;
}

int Model::Write(Ino ino, std::optional<std::uint64_t> offset, std::string_view bytes) {
    Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    if (node->directory) {
        return EISDIR;
    }
    // Without an offset the bytes go to the current end of the file, which is how main.cpp
    // appends.
    const std::uint64_t at = offset.value_or(node->data.size());
    if (at + bytes.size() > node->data.size()) {
        // Has to precede replace, which throws when the position is past the end. Writing 2 bytes
        // at offset 5 of a 3-byte file makes it 7 bytes long, with zeros at 3 and 4.
        node->data.resize(at + bytes.size());
    }
    node->data.replace(at, bytes.size(), bytes);
    node->meta.mtime = node->meta.ctime = now();
    return 0;
}

int Model::ReadDirectory(Ino ino, std::vector<DirectoryEntry>& out) const {
    const Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    if (!node->directory) {
        return ENOTDIR;
    }
    out.clear();
    for (const auto& [name, child] : node->entries) {
        out.push_back(DirectoryEntry{name, child, inodes_.at(child).directory});
    }
    return 0;
}

// For a file, data and attributes become durable but not its name; for a directory, its names but
// not the contents of the files they name.
int Model::Sync(Ino ino) {
    Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    node->durableMeta = node->meta;
    if (!node->directory) {
        node->durableData = node->data;
        return 0;
    }
    const Entries dropped = std::move(node->durableEntries);
    node->durableEntries = node->entries;
    // New names are counted before old ones are dropped. A child in both sets goes from 1 to 2 and
    // back to 1; the other order would pass through 0 and could free it.
    for (const auto& [name, child] : node->durableEntries) {
        ++inodes_.at(child).durableLinks;
    }
    for (const auto& [name, child] : dropped) {
        --inodes_.at(child).durableLinks;
        // This is where a file deleted earlier is freed, once its removal is durable and nothing
        // else holds it.
        release(child);
    }
    return 0;
}

// Copies one page of data and leaves the durable attributes alone. It can lengthen the durable
// data but not shorten it; a truncation becomes durable through Sync.
int Model::SyncPage(Ino ino, std::uint64_t page) {
    Inode* node = find(ino);
    if (node == nullptr) {
        return ENOENT;
    }
    if (node->directory) {
        return EISDIR;
    }
    const std::uint64_t start = page * kPage;
    if (start >= node->data.size()) {
        return 0;
    }
    const std::uint64_t end = std::min<std::uint64_t>(start + kPage, node->data.size());
    if (node->durableData.size() < end) {
        // Pages skipped over become zeros: if page 2 of a file never synced is written first, a
        // cut leaves pages 0 and 1 zeroed.
        node->durableData.resize(end);
    }
    node->durableData.replace(start, end - start, node->data, start, end - start);
    return 0;
}

std::vector<Ino> Model::Inodes(bool directories) const {
    std::vector<Ino> out;
    for (const auto& [ino, node] : inodes_) {
        if (node.directory == directories) {
            out.push_back(ino);
        }
    }
    // Sorted so that the order does not depend on how the map iterates.
    std::sort(out.begin(), out.end());
    return out;
}

std::uint64_t Model::Pages(Ino ino) const {
    const Inode* node = find(ino);
    // Rounds up, so a single byte makes one page. Empty files, directories and unknown inodes give
    // 0, which writeBackOnce tests before it takes a remainder by this number.
    return node == nullptr ? 0 : (node->data.size() + kPage - 1) / kPage;
}

// Replaces the live state in separate passes, since links can be counted again only after every
// inode has its durable entries back. Lookups and opens are kept, because the kernel still holds
// those references and will return them.
void Model::Cut() {
    for (auto& [ino, node] : inodes_) {
        node.data = node.durableData;
        node.meta = node.durableMeta;
        node.entries = node.durableEntries;
        node.links = 0;
    }
    std::vector<Ino> unnamed;
    for (auto& [ino, node] : inodes_) {
        for (const auto& [name, child] : node.entries) {
            Inode& named = inodes_.at(child);
            ++named.links;
            if (named.directory) {
                // If several directories durably name this one, the last one visited becomes its
                // parent.
                named.parent = ino;
            }
        }
    }
    // Numbers are collected first, because release erases from the map being walked. The root is
    // collected too, and release passes over it.
    for (const auto& [ino, node] : inodes_) {
        if (node.links == 0) {
            unnamed.push_back(ino);
        }
    }
    for (const Ino ino : unnamed) {
        release(ino);
    }
}

// Works from a copy of the numbers, since syncing a directory can free inodes and would disturb a
// walk over the map; those already gone are skipped.
void Model::SyncAll() {
    std::vector<Ino> all;
    all.reserve(inodes_.size());
    for (const auto& [ino, node] : inodes_) {
        all.push_back(ino);
    }
    for (const Ino ino : all) {
        if (inodes_.contains(ino)) {
            Sync(ino);
        }
    }
}

}  // namespace powerCut
