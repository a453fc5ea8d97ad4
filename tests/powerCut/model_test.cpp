/*
 * Exercises an in-memory file system that keeps its live state apart from what syncs have made
 * durable, and checks what a simulated power cut leaves. A test changes the live state through
 * file system calls, syncs chosen inodes, calls Cut and reads back by name. Syncing a file covers
 * its data and syncing a directory covers the names in it, so a new file needs both to survive.
 * After Cut the live state equals the durable one, which is why the same read helpers serve before
 * and after. Further tests cover inode lifetime, error codes, single-page write-back and the
 * backing directory.
 */
#include "tests/tools/powerCut/model.hpp"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace powerCut {
namespace {

constexpr Owner kOwner{0, 0};

// Returns 0 for a failed lookup, whatever the error. A successful Lookup takes a reference, which
// is dropped at once so that the helper does not keep the inode alive; the number stays usable
// while something else, such as a name, refers to the inode.
Ino lookup(Model& model, Ino parent, const std::string& name) {
    Attributes a;
    if (model.Lookup(parent, name, a) != 0) {
        return 0;
    }
    model.Forget(a.ino, 1);
    return a.ino;
}

// Create leaves the file open and holds a lookup reference. Release and Forget give both back, so
// from here on names alone keep the inode. Nothing is synced: the caller must sync the file for
// its data and the parent for its name.
Ino makeFile(Model& model, Ino parent, const std::string& name, const std::string& content) {
    Attributes a;
    EXPECT_EQ(model.Create(parent, name, 0644, kOwner, true, true, a), 0) << name;
    EXPECT_EQ(model.Write(a.ino, 0, content), 0);
    model.Release(a.ino);
    model.Forget(a.ino, 1);
    return a.ino;
}

// The new name is not durable until the parent is synced, and entries made inside need a sync of
// the new directory itself.
Ino makeDirectory(Model& model, Ino parent, const std::string& name) {
    Attributes a;
    EXPECT_EQ(model.MakeDirectory(parent, name, 0755, kOwner, a), 0) << name;
    model.Forget(a.ino, 1);
    return a.ino;
}

// The content of a file of the root directory, or nullopt when no such name exists.
std::optional<std::string> contentOf(Model& model, const std::string& name, Ino parent = kRootIno) {
    const Ino ino = lookup(model, parent, name);
    // A missing name gives nullopt and an empty file gives "". The tables below rely on the
    // difference, because a cut can leave a durable name on a file whose data was not synced.
    if (ino == 0) {
        return std::nullopt;
    }
    std::string content;
    // Reads at most 1 MiB (1 << 20 bytes), which is enough for the 100000-byte file used below; a
    // longer file would come back shortened.
    EXPECT_EQ(model.Read(ino, 0, 1 << 20, content), 0);
    return content;
}

// Keeps the order ReadDirectory gives; the tests expect it sorted by name.
std::vector<std::string> namesIn(const Model& model, Ino directory = kRootIno) {
    std::vector<DirectoryEntry> entries;
    EXPECT_EQ(model.ReadDirectory(directory, entries), 0);
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

// A model whose root durably holds "node" with "old".
Model withDurableNode() {
    Model model;
    // Both syncs are needed. Without the first a cut would leave "node" empty, and without the
    // second the name itself would be gone.
    model.Sync(makeFile(model, kRootIno, "node", "old"));
    model.Sync(kRootIno);
    return model;
}

TEST(PowerCutModel, WhatWasNeverSyncedIsGoneAfterACut) {
    Model model = withDurableNode();
    makeFile(model, kRootIno, "fresh", "never synced");
    Attributes a;
    ASSERT_EQ(model.Lookup(kRootIno, "node", a), 0);
    // The new text is as long as "old", so it replaces the whole content without a truncate.
    ASSERT_EQ(model.Write(a.ino, 0, "new"), 0);
    model.Forget(a.ino, 1);
    ASSERT_EQ(contentOf(model, "node"), "new");

    model.Cut();
    EXPECT_EQ(contentOf(model, "fresh"), std::nullopt);
    EXPECT_EQ(contentOf(model, "node"), "old");
    EXPECT_EQ(namesIn(model), std::vector<std::string>{"node"});
}

// A save writes a temporary file and renames it over the node file: the new content survives a cut
// only when both the file and the directory were synced.
TEST(PowerCutModel, ASaveByRenameNeedsTheFileAndTheDirectorySynced) {
    struct Case {
        bool existing, syncFile, syncDirectory;
        std::optional<std::string> after;
    };
    // With the directory unsynced, the durable entry still points at the old inode, or at nothing
    // when no file existed before. With just the directory synced, the entry points at the new
    // inode, whose durable data is empty, hence "".
    const Case cases[] = {
        {true, true, true, "new"},
        {true, true, false, "old"},
        {true, false, true, ""},  // the new name is durable, its data never was
        {true, false, false, "old"},
        {false, true, true, "new"},
        {false, true, false, std::nullopt},
        {false, false, true, ""},
        {false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "existing " << c.existing << ", file synced "
                                        << c.syncFile << ", directory synced " << c.syncDirectory);
        Model model = c.existing ? withDurableNode() : Model();
        const Ino tmp = makeFile(model, kRootIno, "node.tmp", "new");
        if (c.syncFile) {
            model.Sync(tmp);
        }
        ASSERT_EQ(model.Rename(kRootIno, "node.tmp", kRootIno, "node", 0), 0);
        if (c.syncDirectory) {
            model.Sync(kRootIno);
        }
        // Live reads see the rename and the data at once, whatever was synced.
        ASSERT_EQ(contentOf(model, "node"), "new");

        model.Cut();
        EXPECT_EQ(contentOf(model, "node"), c.after);
        // The temporary name was created and renamed away with no directory sync in between, so no
        // durable entry ever held it.
        EXPECT_EQ(contentOf(model, "node.tmp"), std::nullopt);
    }
}

// A save through a spare: the new content is written and synced into a spare whose name is
// durable, the two names are exchanged, then the spare (now the old file) is emptied. The exchange
// is durable once the directory is synced; emptying the spare before that can leave the node's
// name on the emptied file.
TEST(PowerCutModel, AnExchangeOfNamesIsDurableOnceTheirDirectoryIsSynced) {
    struct Case {
        bool syncDirectory, emptySpare;
        std::optional<std::string> node, spare;
    };
    // Take the last row: the durable names still map "node" to the old inode and "spare" to the
    // new one. Emptying the old inode durably therefore leaves "node" as "" while "spare" holds
    // "new".
    const Case cases[] = {
        {true, false, "new", "old"},
        {true, true, "new", ""},
        {false, false, "old", "new"},
        {false, true, "", "new"},  // the fault a synced save must not make
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "directory synced " << c.syncDirectory
                                        << ", spare emptied " << c.emptySpare);
        Model model = withDurableNode();
        const Ino spare = makeFile(model, kRootIno, "spare", "");
        // Makes the spare's name durable before the exchange, as a cut would otherwise drop it.
        model.Sync(kRootIno);
        ASSERT_EQ(model.Write(spare, 0, "new"), 0);
        model.Sync(spare);
        // Must be looked up before the exchange, since "node" names the spare's inode afterwards.
        const Ino old = lookup(model, kRootIno, "node");
        ASSERT_EQ(model.Rename(kRootIno, "spare", kRootIno, "node", RENAME_EXCHANGE), 0);
        EXPECT_EQ(lookup(model, kRootIno, "node"), spare);
        EXPECT_EQ(lookup(model, kRootIno, "spare"), old);
        if (c.syncDirectory) {
            model.Sync(kRootIno);
        }
        if (c.emptySpare) {
            AttributeChange truncate;
            truncate.size = 0;
            Attributes a;
            ASSERT_EQ(model.SetAttributes(old, truncate, a), 0);
            // Makes the truncation durable; without it a cut would bring "old" back in the rows
            // that empty the spare.
            model.Sync(old);
        }
        ASSERT_EQ(contentOf(model, "node"), "new");

        model.Cut();
        EXPECT_EQ(contentOf(model, "node"), c.node);
        EXPECT_EQ(contentOf(model, "spare"), c.spare);
        // An exchange neither adds nor removes a name, so both are present whether or not it
        // became durable.
        EXPECT_EQ(namesIn(model), (std::vector<std::string>{"node", "spare"}));
    }
}

TEST(PowerCutModel, AnExchangeAcrossDirectoriesMovesADirectoryWithItsEntries) {
    Model model;
    const Ino a = makeDirectory(model, kRootIno, "a");
    const Ino b = makeDirectory(model, kRootIno, "b");
    const Ino sub = makeDirectory(model, a, "sub");
    const Ino inner = makeFile(model, sub, "inner", "x");
    const Ino file = makeFile(model, b, "file", "f");
    // Swaps a directory for a regular file, so the two sides need not be of the same kind.
    ASSERT_EQ(model.Rename(a, "sub", b, "file", RENAME_EXCHANGE), 0);
    EXPECT_EQ(lookup(model, a, "sub"), file);
    EXPECT_EQ(lookup(model, b, "file"), sub);
    EXPECT_EQ(contentOf(model, "inner", sub), "x");
    // The moved directory's parent is b now: b cannot go into it.
    EXPECT_EQ(model.Rename(kRootIno, "b", sub, "inner", RENAME_EXCHANGE), EINVAL);
    // The exchange changed entries in both a and b, so both need a sync. The root holds their
    // names, sub holds the name "inner", and the files hold their own data.
    for (const Ino ino : {kRootIno, a, b, sub, inner, file}) {
        model.Sync(ino);
    }
    model.Cut();
    EXPECT_EQ(contentOf(model, "sub", a), "f");
    EXPECT_EQ(contentOf(model, "inner", lookup(model, b, "file")), "x");
}

TEST(PowerCutModel, WhatWasSyncedIsKeptAcrossCutsAndTheBackingDirectory) {
    Model model;
    const Ino sub = makeDirectory(model, kRootIno, "sub");
    model.Sync(kRootIno);
    const Ino a = makeFile(model, sub, "a", "alpha");
    const Ino b = makeFile(model, kRootIno, "b", std::string(100000, 'b'));
    model.Sync(a);
    model.Sync(b);
    model.Sync(sub);
    model.Sync(kRootIno);

    model.Cut();
    // The second cut must change nothing, because the first already made live and durable state
    // equal.
    model.Cut();
    EXPECT_EQ(contentOf(model, "a", lookup(model, kRootIno, "sub")), "alpha");
    EXPECT_EQ(contentOf(model, "b"), std::string(100000, 'b'));

    const auto backing =
        std::filesystem::temp_directory_path() / ("powercut_model_" + std::to_string(::getpid()));
    // Leaves something in the target beforehand: Store must clear it, as the loaded model is
    // expected to list just "b" and "sub".
    std::filesystem::create_directories(backing / "stale");
    model.Store(backing);
    Model loaded = Model::Load(backing);
    // The loaded model is read after its directory is removed, so Load must have taken the content
    // into memory.
    std::filesystem::remove_all(backing);
    EXPECT_EQ(namesIn(loaded), (std::vector<std::string>{"b", "sub"}));
    EXPECT_EQ(contentOf(loaded, "a", lookup(loaded, kRootIno, "sub")), "alpha");
    EXPECT_EQ(contentOf(loaded, "b"), std::string(100000, 'b'));
    // What Load reads counts as durable, so a cut right after loading loses nothing.
    loaded.Cut();
    EXPECT_EQ(contentOf(loaded, "b"), std::string(100000, 'b'));
}

TEST(PowerCutModel, NamesFollowTheLastSyncOfTheirDirectory) {
    Model model = withDurableNode();
    // A temporary name made durable by another save's directory sync outlives the rename.
    const Ino tmp = makeFile(model, kRootIno, "node.tmp", "");
    // Makes "node.tmp" durable while it is still empty. The rename below is not synced, so the cut
    // brings both names back: "node" with "old" and "node.tmp" with the data synced into it.
    model.Sync(kRootIno);
    ASSERT_EQ(model.Write(tmp, 0, "new"), 0);
    model.Sync(tmp);
    ASSERT_EQ(model.Rename(kRootIno, "node.tmp", kRootIno, "node", 0), 0);
    model.Cut();
    EXPECT_EQ(contentOf(model, "node"), "old");
    EXPECT_EQ(contentOf(model, "node.tmp"), "new");

    // A removal is undone by a cut until the directory is synced.
    ASSERT_EQ(model.Unlink(kRootIno, "node.tmp"), 0);
    // The durable entry must keep the unlinked inode and its data, or the name could not come back
    // with "new".
    model.Cut();
    EXPECT_EQ(contentOf(model, "node.tmp"), "new");
    ASSERT_EQ(model.Unlink(kRootIno, "node.tmp"), 0);
    model.Sync(kRootIno);
    model.Cut();
    EXPECT_EQ(namesIn(model), std::vector<std::string>{"node"});

    // A directory made but not synced in its parent takes its synced content with it.
    const Ino sub = makeDirectory(model, kRootIno, "sub");
    model.Sync(makeFile(model, sub, "inner", "x"));
    // The file and its directory are both durable here, but no durable entry in the root leads to
    // them.
    model.Sync(sub);
    model.Cut();
    EXPECT_EQ(namesIn(model), std::vector<std::string>{"node"});
}

TEST(PowerCutModel, InodesAreFreedOnceNothingRefersToThem) {
    Model model = withDurableNode();
    const std::size_t start = model.InodeCount();
    // Runs 101 rounds, 0 to 100. The last directory sync is in round 99, as 100 is not a multiple
    // of 3, so the durable entry names the file of round 99 and the live entry that of round 100.
    // That is one inode more than at the start; ending on a multiple of 3 would leave none extra.
    for (int i = 0; i <= 100; ++i) {
        const Ino tmp = makeFile(model, kRootIno, "node.tmp", std::to_string(i));
        if (i % 2 == 0) {
            model.Sync(tmp);
        }
        ASSERT_EQ(model.Rename(kRootIno, "node.tmp", kRootIno, "node", 0), 0);
        if (i % 3 == 0) {
            model.Sync(kRootIno);
        }
    }
    // The live node file and the one the durable entry still names.
    EXPECT_EQ(model.InodeCount(), start + 1);
    model.Cut();
    EXPECT_EQ(model.InodeCount(), start);

    // An open file outlives its name until it is released.
    Attributes a;
    ASSERT_EQ(model.Create(kRootIno, "open", 0600, kOwner, true, true, a), 0);
    // Drops the lookup reference early, so that after the unlink the open handle alone keeps the
    // inode.
    model.Forget(a.ino, 1);
    ASSERT_EQ(model.Write(a.ino, 0, "still here"), 0);
    ASSERT_EQ(model.Unlink(kRootIno, "open"), 0);
    std::string content;
    ASSERT_EQ(model.Read(a.ino, 0, 100, content), 0);
    EXPECT_EQ(content, "still here");
    model.Release(a.ino);
    // The root was not synced while "open" existed, so no durable entry holds the inode either and
    // the release frees it.
    EXPECT_EQ(model.Read(a.ino, 0, 100, content), ENOENT);
}

TEST(PowerCutModel, RefusesWhatAFileSystemRefuses) {
    Model model;
    const Ino dir = makeDirectory(model, kRootIno, "dir");
    const Ino inner = makeDirectory(model, dir, "inner");
    const Ino file = makeFile(model, kRootIno, "file", "f");
    makeFile(model, kRootIno, "other", "o");
    makeFile(model, inner, "deep", "d");
    Attributes a;
    AttributeChange truncate;
    truncate.size = 0;
    struct Case {
        const char* what;
        int got, expected;
    };
    // The calls run in order while the array is being filled, on one shared model. A row that
    // wrongly succeeded could therefore change the outcome of later rows. The too-long name has
    // 256 characters, one more than the usual limit of 255.
    const Case cases[] = {
        {"lookup of a missing name", model.Lookup(kRootIno, "missing", a), ENOENT},
        {"lookup in a file", model.Lookup(file, "x", a), ENOTDIR},
        {"exclusive create of a name in use",
         model.Create(kRootIno, "file", 0644, kOwner, true, true, a), EEXIST},
        {"create over a directory", model.Create(kRootIno, "dir", 0644, kOwner, false, true, a),
         EISDIR},
        {"mkdir of a name in use", model.MakeDirectory(kRootIno, "file", 0755, kOwner, a), EEXIST},
        {"name too long",
         model.Create(kRootIno, std::string(256, 'n'), 0644, kOwner, true, true, a), ENAMETOOLONG},
        {"unlink of a directory", model.Unlink(kRootIno, "dir"), EISDIR},
        {"rmdir of a file", model.RemoveDirectory(kRootIno, "file"), ENOTDIR},
        {"rmdir of a non-empty directory", model.RemoveDirectory(kRootIno, "dir"), ENOTEMPTY},
        {"directory into itself", model.Rename(kRootIno, "dir", inner, "dir", 0), EINVAL},
        {"file over a directory", model.Rename(kRootIno, "file", kRootIno, "dir", 0), EISDIR},
        {"directory over a file", model.Rename(dir, "inner", kRootIno, "file", 0), ENOTDIR},
        {"rename onto a name in use without replacing",
         model.Rename(kRootIno, "other", kRootIno, "file", RENAME_NOREPLACE), EEXIST},
        {"rename of a missing name", model.Rename(kRootIno, "missing", kRootIno, "x", 0), ENOENT},
        {"exchange with a missing name",
         model.Rename(kRootIno, "file", kRootIno, "missing", RENAME_EXCHANGE), ENOENT},
        {"exchange of a directory with an entry inside it",
         model.Rename(kRootIno, "dir", inner, "deep", RENAME_EXCHANGE), EINVAL},
        {"exchange that also refuses to replace",
         model.Rename(kRootIno, "file", kRootIno, "other", RENAME_EXCHANGE | RENAME_NOREPLACE),
         EINVAL},
        {"hard link to a directory", model.Link(dir, kRootIno, "alias", a), EPERM},
        {"truncate of a directory", model.SetAttributes(dir, truncate, a), EISDIR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
    // Refused calls must leave the files as they were, including those named in the failed renames
    // and exchanges.
    EXPECT_EQ(contentOf(model, "file"), "f");
    EXPECT_EQ(contentOf(model, "other"), "o");
}

// Write-back without a sync: the kernel writes single dirty pages back in its own order, so a cut
// can leave a file with later pages on the disk and earlier ones never written (zeros).
TEST(PowerCutModel, WriteBackOfAPageLeavesThePagesBeforeItUnwritten) {
    Model model;
    // Two full pages and a tail of two bytes, so three pages, numbered from 0.
    const std::string data = std::string(kPage, 'a') + std::string(kPage, 'b') + "cc";
    const Ino file = makeFile(model, kRootIno, "journal", data);
    // Makes the name durable without the data; otherwise the cut would leave no file to look at.
    model.Sync(kRootIno);
    EXPECT_EQ(model.Pages(file), 3u);
    EXPECT_EQ(model.Inodes(false), std::vector<Ino>{file});
    EXPECT_EQ(model.Inodes(true), std::vector<Ino>{kRootIno});
    // Writes just the page of 'b'. The durable file then ends after page 1: page 0 reads as zeros
    // and the tail "cc" is lost.
    ASSERT_EQ(model.SyncPage(file, 1), 0);
    EXPECT_EQ(model.SyncPage(file, 7), 0);  // past the end: nothing to write

    model.Cut();
    EXPECT_EQ(contentOf(model, "journal"), std::string(kPage, '\0') + std::string(kPage, 'b'));
    const Ino cut = lookup(model, kRootIno, "journal");
    ASSERT_EQ(model.Write(cut, 0, "new"), 0);
    // After the cut the file is exactly two pages long, so page 2 lies past its end. The call
    // succeeds and must not lengthen the file.
    ASSERT_EQ(model.SyncPage(cut, 2), 0);  // the live data ends before that page
    // Makes "new" durable together with the zeros that fill the rest of page 0.
    ASSERT_EQ(model.SyncPage(cut, 0), 0);
    model.Cut();
    EXPECT_EQ(contentOf(model, "journal"),
              "new" + std::string(kPage - 3, '\0') + std::string(kPage, 'b'));
    EXPECT_EQ(model.SyncPage(kRootIno, 0), EISDIR);
}

TEST(PowerCutModel, LoadRefusesWhatItCannotModel) {
    const auto backing =
        std::filesystem::temp_directory_path() / ("powercut_load_" + std::to_string(::getpid()));
    std::filesystem::create_directories(backing);
    // The model rejects a symbolic link with an exception instead of skipping it.
    std::filesystem::create_symlink("elsewhere", backing / "link");
    EXPECT_THROW(Model::Load(backing), std::runtime_error);
    std::filesystem::remove_all(backing);
    // A missing backing directory is an error too, not an empty model.
    EXPECT_THROW(Model::Load(backing), std::runtime_error);
}

}  // namespace
}  // namespace powerCut
