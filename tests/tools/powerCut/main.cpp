// powercut_fs: a FUSE file system for power-loss tests.
//
//   powercut_fs <backing-dir> <mountpoint> [--write-back=<ms>] [FUSE options]
//
// The backing directory holds the durable state. At mount its tree is loaded into memory (the model
// in model.hpp); programs then work on the live state in memory, and fsync/fdatasync of a file and
// fsync of a directory make the file's data or the directory's entries durable, one by one.
// - SIGUSR1 cuts the power: the live state is replaced by the durable one, which is written to the
//   backing directory, and from then on every operation fails with EIO, like a disk without power;
//   "power cut" on standard output tells that the cut is complete. Unmount and mount again to see
//   what survived.
// - A clean unmount (fusermount3 -u, SIGINT, SIGTERM) without a cut makes everything durable and
//   writes it to the backing directory, as a real file system does when it is unmounted.
// - Until a cut or an unmount the backing directory is not written: a daemon killed with SIGKILL
//   leaves it as it was at mount.
// - --write-back=<ms>: write-back as the kernel does it for programs that do not sync. On average
//   every <ms> milliseconds, at random, one page of a random file, a whole random file or the
//   entries of a random directory become durable, so that a cut finds what write-back reached.
// The kernel caches nothing (no entry or attribute time-outs, direct I/O), so what programs read is
// the model's state. "mounted" on standard output tells that the mount is ready.
#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/tools/powerCut/model.hpp"

namespace powerCut {
namespace {

constexpr const char* kUsage =
    "usage: powercut_fs <backing-dir> <mountpoint> [--write-back=<ms>] [FUSE options]\n";
constexpr std::string_view kWriteBackOption = "--write-back=";
constexpr const char* kMounted = "mounted\n";
constexpr const char* kPowerCut = "power cut\n";

// One instance lives in run for the whole mount and is given to libfuse as user data. The mutex
// covers the model and the cut flag, which request threads and the signal thread share.
struct State {
    std::mutex mutex;
    Model model;
    std::filesystem::path backing;
    bool cut = false;
};

// A directory's entries as they were when it was opened, "." and ".." first.
struct DirectoryListing {
    std::vector<DirectoryEntry> entries;
};

State& stateOf(fuse_req_t req) {
    return *static_cast<State*>(fuse_req_userdata(req));
}

// Standard output is fully buffered when it is a pipe; without the flush a waiting program would
// not see the line in time.
void say(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

struct stat toStat(const Attributes& a) {
    struct stat st {};
    st.st_ino = a.ino;
    st.st_mode = (a.directory ? S_IFDIR : S_IFREG) | a.mode;
    st.st_nlink = a.links;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_size = static_cast<off_t>(a.size);
    st.st_blksize = 4096;
    // Blocks count in units of 512 bytes, rounded up: size 0 gives 0, 512 gives 1 and 513 gives 2.
    st.st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
    st.st_atim = a.atime;
    st.st_mtim = a.mtime;
    st.st_ctim = a.ctime;
    return st;
}

// A successful entry reply also raises the kernel's lookup count of the inode by one; opForget and
// opForgetMulti later give these counts back. The time-outs stay zero from the initialisation, so
// the kernel asks again at each use.
void replyEntry(fuse_req_t req, int failed, const Attributes& a) {
    if (failed != 0) {
        fuse_reply_err(req, failed);
        return;
    }
    fuse_entry_param e{};
    e.ino = a.ino;
    e.attr = toStat(a);
    fuse_reply_entry(req, &e);
}

void replyAttr(fuse_req_t req, int failed, const Attributes& a) {
    if (failed != 0) {
        fuse_reply_err(req, failed);
        return;
    }
    const struct stat st = toStat(a);
    fuse_reply_attr(req, &st, 0.0);
}

// A null created answers a plain open; otherwise the reply also carries the new entry, as a create
// request demands. The attributes are read only on success.
void replyOpen(fuse_req_t req, int failed, fuse_file_info* fi, const Attributes* created) {
    if (failed != 0) {
        fuse_reply_err(req, failed);
        return;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // For files the handle is a mere flag, 1 for O_APPEND, which opWrite reads back. Directories
    // use the same field for a pointer.
    fi->fh = (fi->flags & O_APPEND) != 0 ? 1 : 0;
    if (created == nullptr) {
        fuse_reply_open(req, fi);
        return;
    }
    fuse_entry_param e{};
    e.ino = created->ino;
    e.attr = toStat(*created);
    fuse_reply_create(req, &e, fi);
}

Owner ownerOf(fuse_req_t req) {
    // The context holds the ids of the calling process, so new files belong to the caller and not
    // to the user running the daemon.
    const fuse_ctx* ctx = fuse_req_ctx(req);
    return Owner{ctx->uid, ctx->gid};
}

// Runs one operation under the state's lock; after a cut every operation fails with EIO.
template <typename Operation>
void guarded(fuse_req_t req, Operation operation) {
    // The operation sends its reply before the lock is released. A cut therefore falls either
    // before or after a whole operation, never between a change and its answer. Each request needs
    // exactly one reply, so the operation must answer on each of its paths.
    State& state = stateOf(req);
    std::lock_guard lock(state.mutex);
    if (state.cut) {
        fuse_reply_err(req, EIO);
        return;
    }
    operation(state.model);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&](Model& m) {
        Attributes a;
        const int failed = m.Lookup(parent, name, a);
        replyEntry(req, failed, a);
    });
}

// Forget requests bypass guarded because they have no error reply, only fuse_reply_none. The
// counts are thus still returned after a cut.
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    State& state = stateOf(req);
    {
        std::lock_guard lock(state.mutex);
        state.model.Forget(ino, count);
    }
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    State& state = stateOf(req);
    {
        std::lock_guard lock(state.mutex);
        for (size_t i = 0; i < count; ++i) {
            state.model.Forget(forgets[i].ino, forgets[i].nlookup);
        }
    }
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    guarded(req, [&](Model& m) {
        Attributes a;
        const int failed = m.GetAttributes(ino, a);
        replyAttr(req, failed, a);
    });
}

// The kernel sets the extra flag when the caller asked for the current time; the given value is
// then ignored and the daemon's clock is read.
timespec timeOf(int to_set, int nowFlag, const timespec& given) {
    if ((to_set & nowFlag) == 0) {
        return given;
    }
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
    // Only fields whose flag is set are filled in; the others stay unset, so that a chmod, for
    // example, carries no size or owner. Truncation arrives here too, as a change of size.
    AttributeChange change;
    if ((to_set & FUSE_SET_ATTR_MODE) != 0) {
        change.mode = attr->st_mode;
    }
    if ((to_set & FUSE_SET_ATTR_UID) != 0) {
        change.uid = attr->st_uid;
    }
    if ((to_set & FUSE_SET_ATTR_GID) != 0) {
        change.gid = attr->st_gid;
    }
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
        change.size = static_cast<std::uint64_t>(attr->st_size);
    }
    if ((to_set & FUSE_SET_ATTR_ATIME) != 0) {
        change.atime = timeOf(to_set, FUSE_SET_ATTR_ATIME_NOW, attr->st_atim);
    }
    if ((to_set & FUSE_SET_ATTR_MTIME) != 0) {
        change.mtime = timeOf(to_set, FUSE_SET_ATTR_MTIME_NOW, attr->st_mtim);
    }
    guarded(req, [&](Model& m) {
        Attributes a;
        const int failed = m.SetAttributes(ino, change, a);
        replyAttr(req, failed, a);
    });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    // Regular files are the only kind made here; FIFOs, sockets and device nodes are refused with
    // EPERM.
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    guarded(req, [&](Model& m) {
        Attributes a;
        // Mknod creates exclusively and opens nothing, so it passes false where opCreate passes
        // true: no release request will follow.
        const int failed = m.Create(parent, name, mode, ownerOf(req), true, false, a);
        replyEntry(req, failed, a);
    });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    guarded(req, [&](Model& m) {
        Attributes a;
        const int failed = m.MakeDirectory(parent, name, mode, ownerOf(req), a);
        replyEntry(req, failed, a);
    });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // The model returns 0 or an errno value, and fuse_reply_err with 0 is the reply for success.
    guarded(req, [&](Model& m) { fuse_reply_err(req, m.Unlink(parent, name)); });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    guarded(req, [&](Model& m) { fuse_reply_err(req, m.RemoveDirectory(parent, name)); });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
    // The renameat2 flags are passed on unchanged, so the model decides about them under the same
    // lock as the rename itself.
    guarded(req, [&](Model& m) {
        fuse_reply_err(req, m.Rename(parent, name, newparent, newname, flags));
    });
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    guarded(req, [&](Model& m) {
        Attributes a;
        const int failed = m.Link(ino, newparent, newname, a);
        replyEntry(req, failed, a);
    });
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // The second argument of Open tells a file from a directory: opOpendir passes true.
    guarded(req, [&](Model& m) { replyOpen(req, m.Open(ino, false), fi, nullptr); });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
    guarded(req, [&](Model& m) {
        Attributes a;
        // Without O_EXCL the create request may also meet a name that exists, so the flag has to
        // reach the model.
        const bool exclusive = (fi->flags & O_EXCL) != 0;
        const int failed = m.Create(parent, name, mode, ownerOf(req), exclusive, true, a);
        replyOpen(req, failed, fi, &a);
    });
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    guarded(req, [&](Model& m) {
        std::string bytes;
        if (const int failed = m.Read(ino, static_cast<std::uint64_t>(off), size, bytes)) {
            fuse_reply_err(req, failed);
            return;
        }
        // A reply shorter than the requested size tells the kernel that the file ends there.
        fuse_reply_buf(req, bytes.data(), bytes.size());
    });
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
             fuse_file_info* fi) {
    guarded(req, [&](Model& m) {
        // For an append handle the position stays empty and is left to the model. It is then
        // settled under the lock, so two appending programs do not depend on offsets that may be
        // out of date by the time they arrive.
        std::optional<std::uint64_t> at;
        if (fi->fh == 0) {
            at = static_cast<std::uint64_t>(off);
        }
        if (const int failed = m.Write(ino, at, std::string_view(buf, size))) {
            fuse_reply_err(req, failed);
            return;
        }
        fuse_reply_write(req, size);
    });
}

// Flush comes with each close of a descriptor. It makes nothing durable, since closing a file is
// no fsync.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    guarded(req, [&](Model&) { fuse_reply_err(req, 0); });
}

// Release is not guarded, so opens are also given back after a cut. The kernel does not pass an
// error of this reply on to close.
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    State& state = stateOf(req);
    {
        std::lock_guard lock(state.mutex);
        state.model.Release(ino);
    }
    fuse_reply_err(req, 0);
}

// The ignored int tells fdatasync from fsync; both take the same path here.
void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    guarded(req, [&](Model& m) { fuse_reply_err(req, m.Sync(ino)); });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    guarded(req, [&](Model& m) {
        auto listing = std::make_unique<DirectoryListing>();
        std::vector<DirectoryEntry> entries;
        // The directory is read before it is opened in the model, so a failure leaves no open to
        // be released.
        if (const int failed = m.ReadDirectory(ino, entries)) {
            fuse_reply_err(req, failed);
            return;
        }
        listing->entries.push_back(DirectoryEntry{".", ino, true});
        listing->entries.push_back(DirectoryEntry{"..", ino, true});
        listing->entries.insert(listing->entries.end(), entries.begin(), entries.end());
        m.Open(ino, true);
        // Ownership of the listing moves into the handle, and opReleasedir deletes it. Being a
        // snapshot, it keeps its indexes stable while other programs add or remove entries.
        fi->fh = reinterpret_cast<std::uint64_t>(listing.release());
        fuse_reply_open(req, fi);
    });
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    // FUSE hands the listing back as the 64-bit handle opOpendir stored it in.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto& entries = reinterpret_cast<DirectoryListing*>(fi->fh)->entries;
    std::vector<char> buffer(size);
    size_t used = 0;
    // The offset is the index of the next entry to send, as each entry is sent with i + 1. If "."
    // and ".." fill the buffer, the kernel comes back with offset 2 and gets the third entry. An
    // offset at the end yields an empty reply, which ends the listing.
    for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
        struct stat st {};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].directory ? S_IFDIR : S_IFREG;
        const size_t needed =
            fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].name.c_str(), &st,
                              static_cast<off_t>(i + 1));
        // When the entry does not fit, fuse_add_direntry writes nothing and only returns the size
        // it would need, so the entry is left for the next call.
        if (needed > size - used) {
            break;
        }
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    // Releasedir is the last request for this handle, so nothing reads the listing afterwards. The
    // call below then gives back the open made in opOpendir and sends the reply.
    delete reinterpret_cast<DirectoryListing*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
    opRelease(req, ino, fi);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    guarded(req, [&](Model& m) { fuse_reply_err(req, m.Sync(ino)); });
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    guarded(req, [&](Model& m) {
        struct statvfs st {};
        // The capacity is nominal: 2^24 blocks of 4096 bytes are 64 GiB, reported as entirely free
        // whatever is stored. Only the free inode count follows the model.
        st.f_bsize = st.f_frsize = 4096;
        st.f_blocks = st.f_bfree = st.f_bavail = 1u << 24;
        st.f_files = 1u << 24;
        st.f_ffree = st.f_favail = (1u << 24) - m.InodeCount();
        st.f_namemax = 255;
        fuse_reply_statfs(req, &st);
    });
}

// Requests without a handler here, such as symlink, are answered with ENOSYS by libfuse.
fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.statfs = opStatfs;
    return ops;
}

// The caller must hold the state's mutex. Exceptions end here because one leaving the signal
// thread would terminate the whole process.
void store(State& state) {
    try {
        state.model.Store(state.backing);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "powercut_fs: cannot write the backing directory: %s\n", e.what());
    }
}

// Waits for SIGUSR1 (cut the power) until SIGUSR2 (stop waiting).
void watchSignals(State& state) {
    // sigwait needs both signals blocked in every thread, which run arranges; otherwise their
    // default action would kill the daemon.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0 || number == SIGUSR2) {
            return;
        }
        // The lock is held from setting the flag until the backing directory is written, so no
        // request sees a half-finished cut.
        std::lock_guard lock(state.mutex);
        if (!state.cut) {
            state.cut = true;
            state.model.Cut();
            store(state);
        }
        // A repeated SIGUSR1 cuts nothing more but is acknowledged again, so its sender does not
        // wait in vain.
        say(kPowerCut);
    }
}

// One step of write-back, under the state's lock: a page of a file (most often, as the kernel
// writes pages), a whole file, or a directory's entries.
void writeBackOnce(Model& model, std::mt19937_64& random) {
    const std::uint64_t kind = random() % 20;
    const std::vector<Ino> inodes = model.Inodes(kind >= 17);
    if (inodes.empty()) {
        return;
    }
    const Ino ino = inodes[random() % inodes.size()];
    if (kind < 12 && model.Pages(ino) > 0) {
        static_cast<void>(model.SyncPage(ino, random() % model.Pages(ino)));
        return;
    }
    static_cast<void>(model.Sync(ino));
}

// Runs write-back steps at random moments, `mean` apart on average, until stopped or cut.
void writeBack(State& state, std::chrono::microseconds mean, const std::atomic<bool>& stop) {
    std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> pause(0, 2 * mean.count());
    while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        std::lock_guard lock(state.mutex);
        if (!state.cut) {
            writeBackOnce(state.model, random);
        }
    }
}

// The milliseconds of --write-back=<ms>, taken out of the arguments; 0 without it.
int takeWriteBack(std::vector<char*>& args) {
    int milliseconds = 0;
    for (auto it = args.begin(); it != args.end();) {
        const std::string_view arg = *it;
        if (!arg.starts_with(kWriteBackOption)) {
            ++it;
            continue;
        }
        const std::string_view value = arg.substr(kWriteBackOption.size());
        std::from_chars(value.data(), value.data() + value.size(), milliseconds);
        it = args.erase(it);
    }
    return milliseconds;
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    State state{{}, Model::Load(argv[1]), argv[1], false};
    std::vector<char*> rest{argv[0]};
    rest.insert(rest.end(), argv + 2, argv + argc);
    const int writeBackMs = takeWriteBack(rest);
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(rest.size()), rest.data());
    fuse_cmdline_opts options{};
    if (fuse_parse_cmdline(&args, &options) != 0 || options.mountpoint == nullptr) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::unique_ptr<char, decltype(&std::free)> mountpoint(options.mountpoint, &std::free);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const fuse_lowlevel_ops ops = operations();
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &state);
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        return 1;
    }
    if (fuse_set_signal_handlers(session) != 0 ||
        fuse_session_mount(session, mountpoint.get()) != 0) {
        fuse_session_destroy(session);
        return 1;
    }
    say(kMounted);
    std::thread watcher(watchSignals, std::ref(state));
    std::atomic<bool> stopWriteBack{false};
    std::thread writer;
    if (writeBackMs > 0) {
        writer = std::thread(writeBack, std::ref(state), std::chrono::milliseconds(writeBackMs),
                             std::cref(stopWriteBack));
    }

    int status = 0;
    if (options.singlethread != 0) {
        status = fuse_session_loop(session);
    } else {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, options.clone_fd);
        fuse_loop_cfg_set_max_threads(config, options.max_threads);
        status = fuse_session_loop_mt(session, config);
        fuse_loop_cfg_destroy(config);
    }
    pthread_kill(watcher.native_handle(), SIGUSR2);
    watcher.join();
    stopWriteBack.store(true);
    if (writer.joinable()) {
        writer.join();
    }
    {
        std::lock_guard lock(state.mutex);
        if (!state.cut) {
            state.model.SyncAll();
            store(state);
        }
    }
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return status == 0 ? 0 : 1;
}

}  // namespace
}  // namespace powerCut

int main(int argc, char** argv) {
    // Failures while loading the backing directory, among others, end in a message and status 1
    // instead of std::terminate.
    try {
        return powerCut::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "powercut_fs: %s\n", e.what());
        return 1;
    }
}
