// Publishes a growing log as tiles and has Go's reference reader check them:
//   quv_tlog_tiles_fixture TILECHECK
// In a scratch folder of its own: a log grown to 1, 255, 256, 257 and 65,537
// entries (a partial tile, one short of full, full, one past, and a level-2
// tile), a checkpoint signed and writeTiles run at each size, then TILECHECK
// (tests/go/tilecheck) run on the tiles with the lines and every older
// checkpoint; it must accept each. At 257 entries the tiles are also damaged
// one way at a time, and TILECHECK must refuse each. Exit 0 when all of that
// held; else 1 with what did not.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quv/tlog/checkpoint.h"
#include "quv/tlog/store.h"
#include "quv/tlog/tile_writer.h"
#include "tlog_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, not an error, so callers cannot tell it
// from an empty file. Binary mode keeps the bytes unchanged, which the damage step relies on when
// it rewrites a tile.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// Runs the program with its output (standard output and error) into `log`;
// its exit status, or -1 when it did not exit.
int run(const std::vector<std::string>& args, const std::string& log) {
    // The pointers borrow the strings in `args`, which must stay alive and unchanged until the
    // spawn. The cast is there because posix_spawn takes `char* const[]`, and the closing null
    // marks the end of the list.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: descriptor 1 is opened on the log first, then copied to 2. The other way
    // round, standard error would still go to the parent's standard output.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so `argv[0]` has to name the file itself; main passes an
    // absolute path.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A child ended by a signal gives -1, which keeps a crash apart from an ordinary exit status
    // of 1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Without a newline, find returns npos and substr yields the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

int fail(const std::string& what) {
    std::fprintf(stderr, "quv_tlog_tiles_fixture: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: quv_tlog_tiles_fixture TILECHECK");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the failure on standard error
    const std::string tilecheck = fs::absolute(argv[1]).string();
    const tlog_test::ScratchDir scratch;
    const auto signer = tlog_test::newSigner(tlog_test::kOrigin);
    // Shares the origin with `signer`, so the pinned-key case differs from a good run in the key
    // alone.
    const auto stranger = tlog_test::newSigner(tlog_test::kOrigin);
    if (!signer || !stranger) return fail("cannot make a key");
    const std::string logDir = scratch.path("log");
    const std::string tiles = scratch.path("tiles");
    const std::string entriesFile = scratch.path("entries");
    const std::string output = scratch.path("tilecheck.out");
    if (const std::string why = tlog_test::initLog(logDir, *signer); !why.empty()) return fail(why);
    std::string error;
    std::string notice;
    const auto store =
        quv::tlog::Store::open(tlog_test::storeOptions(logDir, *signer), error, notice);
    if (!store) return fail(error);
    const std::string vkey = quv::tlog::formatVerifierKey(signer->verifierKey());

    std::string entries;
    std::vector<std::string> olderCheckpoints;
    // Captures by reference, so each call sees the older checkpoints gathered so far. `extra` goes
    // last: in the changed-origin case a second -origin follows the usual one, and the case counts
    // on the later one taking effect.
    const auto check = [&](const std::vector<std::string>& extra, const std::string& key) {
        std::vector<std::string> args = {
            tilecheck,          "-dir",     tiles,      "-vkey", key, "-origin",
            tlog_test::kOrigin, "-entries", entriesFile};
        for (const std::string& older : olderCheckpoints) {
            args.push_back("-older");
            args.push_back(older);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, output);
    };

    // What tilecheck must refuse, each undone before the next.
    struct Damage {
        const char* name;
        // Changes the files under `tiles`; empty where the case lies in the arguments or the key
        // instead.
        std::function<void()> apply;
        std::vector<std::string> extra;
        bool strangerKey;
    };
    // Builds the action without running it. `path` and `at` are copied because the action outlives
    // this call. `at` must lie inside the file, as it is not checked; flipping the lowest bit
    // guarantees a different byte.
    const auto flipByte = [&](const std::string& path, std::size_t at) {
        return [&tiles, path, at] {
            std::string bytes = readFile(tiles + "/" + path);
            bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
            writeFile(tiles + "/" + path, bytes);
        };
    };
    std::string foreignNote;
    {
        // A checkpoint for 100 entries with a made-up root, signed with the log's own key. The
        // signature therefore gives no reason to refuse it; only the mismatch with the tree does.
        quv::tlog::Checkpoint other{tlog_test::kOrigin, 100, {}};
        other.root[0] = 1;
        if (!quv::tlog::signCheckpoint(other, *signer, foreignNote, error)) return fail(error);
        writeFile(scratch.path("checkpoint-other-100"), foreignNote);
    }
    // The paths fit 257 entries only: 257 = 256 + 1 gives a full tile/0/000, one hash in
    // tile/0/001.p/1 and one in tile/1/000.p/1. Hashes take 32 bytes, so offset 40 falls in the
    // second leaf hash.
    const std::vector<Damage> damages = {
        {"a leaf hash changed in tile/0/000", flipByte("tile/0/000", 40), {}, false},
        {"a hash changed in the partial tile/1/000.p/1", flipByte("tile/1/000.p/1", 0), {}, false},
        {"an entry changed in tile/entries/000", flipByte("tile/entries/000", 10), {}, false},
        {"an entry changed in tile/entries/001.p/1",
         flipByte("tile/entries/001.p/1", 10),
         {},
         false},
        {"tile/0/000 cut by one hash",
         [&tiles] { fs::resize_file(tiles + "/tile/0/000", 255 * 32); },
         {},
         false},
        {"the partial tile/0/001.p/1 missing",
         [&tiles] { fs::remove(tiles + "/tile/0/001.p/1"); },
         {},
         false},
        {"the checkpoint's text changed", flipByte("checkpoint", 0), {}, false},
        {"another key pinned", [] {}, {}, true},
        {"another origin expected", [] {}, {"-origin", "other.example/log"}, false},
        {"an older checkpoint of another tree",
         [] {},
         {"-older", scratch.path("checkpoint-other-100")},
         false},
    };

    // Must ascend, since the same store grows from one size to the next. 65537 = 256 * 256 + 1,
    // enough to fill a level-1 tile and start level 2.
    const std::vector<std::uint64_t> sizes = {1, 255, 256, 257, 65537};
    for (const std::uint64_t size : sizes) {
        std::vector<std::string> lines;
        // Only the new lines are appended: going from 1 to 255 adds indexes 1 to 254. `entries`
        // keeps the text of all of them for the reader.
        for (std::uint64_t i = store->size(); i < size; ++i) {
            lines.push_back(tlog_test::lineNumber(i));
            entries += lines.back() + "\n";
        }
        std::uint64_t first = 0;
        std::string note;
        // Each step needs the one before: the checkpoint covers the appended lines, and writeTiles
        // takes the note just signed. The chain stops at the first failure, so `error` belongs to
        // that step.
        if (!store->append(lines, first, error) ||
            !store->publishCheckpoint(*signer, tlog_test::kOrigin, note, error) ||
            !quv::tlog::writeTiles(*store, note, tiles, error)) {
            return fail("at " + std::to_string(size) + " entries: " + error);
        }
        const std::string checkpointFile = scratch.path("checkpoint-" + std::to_string(size));
        if (!writeFile(entriesFile, entries) || !writeFile(checkpointFile, note)) {
            return fail("cannot write the scratch files");
        }
        const int status = check({}, vkey);
        const std::string said = readFile(output);
        if (status != 0) {
            return fail("tilecheck refused the tiles of " + std::to_string(size) + " entries (" +
                        std::to_string(status) + "): " + said);
        }
        std::printf("%zu entries: %s", static_cast<std::size_t>(size), said.c_str());
        // Added after the check, so a size is first compared with smaller ones only; the damage
        // runs below also pass the checkpoint for 257 itself.
        olderCheckpoints.push_back(checkpointFile);

        if (size != 257) continue;
        for (const Damage& damage : damages) {
            const fs::path saved = scratch.path("saved");
            // Copied before the damage, so each case starts from intact tiles.
            fs::copy(tiles, saved, fs::copy_options::recursive);
            damage.apply();
            const int refused = check(
                damage.extra,
                damage.strangerKey ? quv::tlog::formatVerifierKey(stranger->verifierKey()) : vkey);
            const std::string reason = firstLine(readFile(output));
            fs::remove_all(tiles);
            // The damaged folder is removed first because a rename cannot replace a folder that
            // has contents. Restoring also matters after the last case, as the 65537 round writes
            // into the same folder.
            fs::rename(saved, tiles);
            // Only status 1 counts as a refusal: 0 means the damage was accepted, and -1 that the
            // program did not start or exit normally.
            if (refused != 1) {
                return fail(std::string("tilecheck did not refuse ") + damage.name + " (" +
                            std::to_string(refused) + "): " + reason);
            }
            std::printf("refused, %s: %s\n", damage.name, reason.c_str());
        }
    }
    return 0;
}
