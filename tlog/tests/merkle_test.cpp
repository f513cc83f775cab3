// The tree hashing and the proofs against RFC 9162's definitions, written
// here again the straightforward way (recursive MTH, PATH and SUBPROOF over
// the list of entries, hashed by OpenSSL directly), for every tree of 1 to 64
// leaves, every index and every pair of sizes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "quv/hex.h"
#include "quv/tlog/merkle.h"

namespace {

using quv::tlog::Hash;

// --- The reference: RFC 9162 section 2.1, word for word. ---

Hash referenceSha256(const std::string& bytes) {
    Hash out{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr), 1);
    return out;
}

std::string bytesOf(const Hash& h) { return std::string(h.begin(), h.end()); }

std::size_t largestPowerOfTwoBelow(std::size_t n) {
    std::size_t k = 1;
    while (k * 2 < n) k *= 2;
    return k;
}

using Leaves = std::vector<std::string>;

Leaves slice(const Leaves& d, std::size_t begin, std::size_t end) {
    return Leaves(d.begin() + static_cast<std::ptrdiff_t>(begin),
                  d.begin() + static_cast<std::ptrdiff_t>(end));
}

Hash mth(const Leaves& d) {
    if (d.empty()) return referenceSha256("");
    if (d.size() == 1) return referenceSha256(std::string(1, '\0') + d[0]);
    const std::size_t k = largestPowerOfTwoBelow(d.size());
    return referenceSha256("\x01" + bytesOf(mth(slice(d, 0, k))) + bytesOf(mth(slice(d, k, d.size()))));
}

std::vector<Hash> referencePath(std::size_t m, const Leaves& d) {
    if (d.size() <= 1) return {};
    const std::size_t k = largestPowerOfTwoBelow(d.size());
    std::vector<Hash> out;
    if (m < k) {
        out = referencePath(m, slice(d, 0, k));
        out.push_back(mth(slice(d, k, d.size())));
    } else {
        out = referencePath(m - k, slice(d, k, d.size()));
        out.push_back(mth(slice(d, 0, k)));
    }
    return out;
}

std::vector<Hash> referenceSubproof(std::size_t m, const Leaves& d, bool b) {
    const std::size_t n = d.size();
    if (m == n) return b ? std::vector<Hash>{} : std::vector<Hash>{mth(d)};
    const std::size_t k = largestPowerOfTwoBelow(n);
    std::vector<Hash> out;
    if (m <= k) {
        out = referenceSubproof(m, slice(d, 0, k), b);
        out.push_back(mth(slice(d, k, n)));
    } else {
        out = referenceSubproof(m - k, slice(d, k, n), false);
        out.push_back(mth(slice(d, 0, k)));
    }
    return out;
}

std::vector<Hash> referenceProof(std::size_t m, const Leaves& d) {
    if (m == 0 || m == d.size()) return {};
    return referenceSubproof(m, d, true);
}

// --- Fixtures ---

Leaves makeLeaves(std::size_t n) {
    Leaves d;
    for (std::size_t i = 0; i < n; ++i) d.push_back("entry " + std::to_string(i));
    return d;
}

quv::tlog::MemoryTree treeOf(const Leaves& d) {
    quv::tlog::MemoryTree tree;
    for (const std::string& e : d) tree.append(quv::tlog::leafHash(e));
    return tree;
}

std::string hexOf(const Hash& h) { return quv::hex::encode(h.data(), h.size()); }

Hash flipped(Hash h, std::size_t byte = 0) {
    h[byte % h.size()] ^= 0x01;
    return h;
}

// The reference test data of RFC 6962's certificate-transparency
// implementation: these eight leaves and the roots of their first 1..8.
TEST(MerkleTree, KnownRootsOfTheRfc6962TestLeaves) {
    const Leaves leaves = {std::string(),
                           std::string(1, '\x00'),
                           "\x10",
                           "\x20\x21",
                           "\x30\x31",
                           "\x40\x41\x42\x43",
                           "\x50\x51\x52\x53\x54\x55\x56\x57",
                           "\x60\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f"};
    const char* roots[] = {
        "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
        "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
        "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
        "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
        "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
        "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
        "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
        "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328",
    };
    const quv::tlog::MemoryTree tree = treeOf(leaves);
    quv::tlog::CompactRange range;
    for (std::size_t n = 1; n <= leaves.size(); ++n) {
        SCOPED_TRACE("size " + std::to_string(n));
        range.append(quv::tlog::leafHash(leaves[n - 1]));
        Hash root{};
        ASSERT_TRUE(quv::tlog::rootHash(tree, n, root));
        EXPECT_EQ(hexOf(root), roots[n - 1]);
        EXPECT_EQ(hexOf(range.root()), roots[n - 1]);
        EXPECT_EQ(hexOf(mth(slice(leaves, 0, n))), roots[n - 1]);
    }
    Hash empty{};
    ASSERT_TRUE(quv::tlog::rootHash(tree, 0, empty));
    EXPECT_EQ(hexOf(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MerkleTree, RootsAndInclusionProofsOfEveryTreeUpTo64Leaves) {
    const Leaves all = makeLeaves(64);
    const quv::tlog::MemoryTree tree = treeOf(all);
    for (std::size_t n = 1; n <= all.size(); ++n) {
        const Leaves d = slice(all, 0, n);
        const Hash root = mth(d);
        Hash ours{};
        ASSERT_TRUE(quv::tlog::rootHash(tree, n, ours));
        ASSERT_EQ(ours, root) << "size " << n;
        for (std::size_t m = 0; m < n; ++m) {
            SCOPED_TRACE("index " + std::to_string(m) + " of " + std::to_string(n));
            std::vector<Hash> path;
            ASSERT_TRUE(quv::tlog::inclusionProof(tree, m, n, path));
            ASSERT_EQ(path, referencePath(m, d));
            const Hash leaf = quv::tlog::leafHash(d[m]);
            ASSERT_TRUE(quv::tlog::verifyInclusion(leaf, m, n, path, root));
            // Refused: another leaf, another index, an index beyond the
            // tree, a root of another tree, each hash of the path changed, a
            // hash left out or added. (The size is bound by the checkpoint's
            // signature, not by the path: a path of a tree of 3 also leads
            // to that root as one of a tree of 4.)
            EXPECT_FALSE(quv::tlog::verifyInclusion(flipped(leaf), m, n, path, root));
            EXPECT_FALSE(quv::tlog::verifyInclusion(leaf, m, n, path, flipped(root)));
            if (n > 1) {
                EXPECT_FALSE(quv::tlog::verifyInclusion(leaf, (m + 1) % n, n, path, root));
                EXPECT_FALSE(quv::tlog::verifyInclusion(
                    quv::tlog::leafHash(d[(m + 1) % n]), m, n, path, root));
            }
            EXPECT_FALSE(quv::tlog::verifyInclusion(leaf, n, n, path, root));
            for (std::size_t i = 0; i < path.size(); ++i) {
                std::vector<Hash> changed = path;
                changed[i] = flipped(changed[i], i);
                EXPECT_FALSE(quv::tlog::verifyInclusion(leaf, m, n, changed, root)) << "hash " << i;
            }
            if (!path.empty()) {
                std::vector<Hash> shorter(path.begin(), path.end() - 1);
                EXPECT_FALSE(quv::tlog::verifyInclusion(leaf, m, n, shorter, root));
            }
            std::vector<Hash> longer = path;
            longer.push_back(root);
            EXPECT_FALSE(quv::tlog::verifyInclusion(leaf, m, n, longer, root));
        }
        std::vector<Hash> path;
        EXPECT_FALSE(quv::tlog::inclusionProof(tree, n, n, path));
    }
    std::vector<Hash> path;
    EXPECT_FALSE(quv::tlog::inclusionProof(tree, 0, 65, path));
}

TEST(MerkleTree, ConsistencyProofsOfEveryPairOfSizesUpTo64) {
    const Leaves all = makeLeaves(64);
    const quv::tlog::MemoryTree tree = treeOf(all);
    std::vector<Hash> roots;
    for (std::size_t n = 0; n <= all.size(); ++n) roots.push_back(mth(slice(all, 0, n)));
    for (std::size_t n = 1; n <= all.size(); ++n) {
        for (std::size_t m = 0; m <= n; ++m) {
            SCOPED_TRACE("from " + std::to_string(m) + " to " + std::to_string(n));
            std::vector<Hash> proof;
            ASSERT_TRUE(quv::tlog::consistencyProof(tree, m, n, proof));
            ASSERT_EQ(proof, referenceProof(m, slice(all, 0, n)));
            ASSERT_TRUE(quv::tlog::verifyConsistency(m, n, roots[m], roots[n], proof));
            // A history rewritten: another old or new root, each hash
            // changed, a hash left out, other sizes.
            if (m > 0) {
                EXPECT_FALSE(quv::tlog::verifyConsistency(m, n, flipped(roots[m]), roots[n], proof));
            }
            // (Every tree extends the empty one, whatever its root.)
            if (m > 0) {
                EXPECT_FALSE(quv::tlog::verifyConsistency(m, n, roots[m], flipped(roots[n]), proof));
            }
            for (std::size_t i = 0; i < proof.size(); ++i) {
                std::vector<Hash> changed = proof;
                changed[i] = flipped(changed[i], i);
                EXPECT_FALSE(quv::tlog::verifyConsistency(m, n, roots[m], roots[n], changed))
                    << "hash " << i;
            }
            if (!proof.empty()) {
                std::vector<Hash> shorter(proof.begin() + 1, proof.end());
                EXPECT_FALSE(quv::tlog::verifyConsistency(m, n, roots[m], roots[n], shorter));
            }
            if (m > 0 && m < n) {
                EXPECT_FALSE(quv::tlog::verifyConsistency(m - 1, n, roots[m - 1], roots[n], proof));
                EXPECT_FALSE(quv::tlog::verifyConsistency(n, m, roots[n], roots[m], proof));
            }
        }
    }
    std::vector<Hash> proof;
    EXPECT_FALSE(quv::tlog::consistencyProof(tree, 5, 4, proof));
    EXPECT_FALSE(quv::tlog::consistencyProof(tree, 1, 65, proof));
}

// The store keeps a leaf and the nodes it completes in post-order; the
// compact range hands them out in that order, at the positions the store
// reads them from.
TEST(MerkleTree, CompletedNodesComeInPostOrder) {
    const Leaves all = makeLeaves(64);
    const quv::tlog::MemoryTree tree = treeOf(all);
    quv::tlog::CompactRange range;
    std::vector<Hash> stored;
    for (const std::string& e : all) range.append(quv::tlog::leafHash(e), &stored);
    ASSERT_EQ(stored.size(), quv::tlog::postOrderCount(64));
    for (unsigned level = 0; level <= 6; ++level) {
        for (std::uint64_t index = 0; index < (64u >> level); ++index) {
            Hash expected{};
            ASSERT_TRUE(tree.node(level, index, expected));
            ASSERT_EQ(stored[quv::tlog::postOrderPosition(level, index)], expected)
                << "level " << level << " index " << index;
        }
    }
    for (std::uint64_t n = 0; n <= 64; ++n) {
        quv::tlog::CompactRange part;
        for (std::uint64_t i = 0; i < n; ++i) part.append(quv::tlog::leafHash(all[i]));
        EXPECT_EQ(part.root(), mth(slice(all, 0, n))) << n;
        EXPECT_EQ(part.peaks().size(), static_cast<std::size_t>(__builtin_popcountll(n)));
    }
}

// Each proof asks its source for every hash it needs in one call, each hash
// once, and never one at a time: a stored tree reads them as one batch.
TEST(MerkleTree, ProofsReadTheirHashesInOneBatch) {
    class Counting : public quv::tlog::NodeSource {
    public:
        explicit Counting(const quv::tlog::MemoryTree& tree) : tree_(tree) {}
        std::uint64_t size() const override { return tree_.size(); }
        bool node(unsigned level, std::uint64_t index, quv::tlog::Hash& out) const override {
            ++singles;
            return tree_.node(level, index, out);
        }
        bool nodes(const std::vector<quv::tlog::NodeId>& ids,
                   std::vector<quv::tlog::Hash>& out) const override {
            ++batches;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(ids[i] == ids[j]) << "asked twice";
            }
            out.resize(ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (!tree_.node(ids[i].level, ids[i].index, out[i])) return false;
            }
            return true;
        }
        mutable int singles = 0;
        mutable int batches = 0;

    private:
        const quv::tlog::MemoryTree& tree_;
    };
    quv::tlog::MemoryTree tree;
    for (int i = 0; i < 1000; ++i) tree.append(quv::tlog::leafHash("leaf " + std::to_string(i)));
    const Counting source(tree);
    const struct {
        const char* name;
        std::function<bool(const quv::tlog::NodeSource&, std::vector<quv::tlog::Hash>&)> run;
    } proofs[] = {
        {"root", [](const quv::tlog::NodeSource& s, std::vector<quv::tlog::Hash>& out) {
             out.resize(1);
             return quv::tlog::rootHash(s, 999, out[0]);
         }},
        {"inclusion", [](const quv::tlog::NodeSource& s, std::vector<quv::tlog::Hash>& out) {
             return quv::tlog::inclusionProof(s, 377, 999, out);
         }},
        {"consistency", [](const quv::tlog::NodeSource& s, std::vector<quv::tlog::Hash>& out) {
             return quv::tlog::consistencyProof(s, 333, 999, out);
         }},
    };
    for (const auto& proof : proofs) {
        SCOPED_TRACE(proof.name);
        source.singles = source.batches = 0;
        std::vector<quv::tlog::Hash> batched, direct;
        ASSERT_TRUE(proof.run(source, batched));
        ASSERT_TRUE(proof.run(tree, direct));
        EXPECT_EQ(batched, direct);
        EXPECT_EQ(source.batches, 1);
        EXPECT_EQ(source.singles, 0);
    }
}

}  // namespace
