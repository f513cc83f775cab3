/*
 * Builds and checks the Merkle tree of RFC 9162 over leaf hashes. Roots and proofs are computed by
 * recursion over leaf ranges, reading complete subtrees from a NodeSource; batched runs each such
 * computation twice so that its reads can be made together. The verifying functions need no source
 * and recompute roots from the proof alone. CompactRange and MemoryTree grow a tree leaf by leaf,
 * and the post-order functions number its nodes in the order CompactRange completes them.
 */
#include "quv/tlog/merkle.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quv::tlog {

namespace {

// The prefix byte keeps leaves (0x00) and inner nodes (0x01) apart, so the bytes of two child
// hashes cannot pass for an entry with the same hash.
Hash sha256(const std::uint8_t prefix, const void* a, std::size_t aLength, const void* b,
            std::size_t bLength) {
    // Leaves and nodes are at most 65 bytes of input beyond the entry itself:
    // one context, no allocation of our own.
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
    };
    // One context per thread is reused; the init call below starts it afresh, even after an
    // earlier digest failed halfway.
    thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    Hash out{};
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), &prefix, 1) != 1 ||
        (aLength != 0 && EVP_DigestUpdate(ctx.get(), a, aLength) != 1) ||
        (bLength != 0 && EVP_DigestUpdate(ctx.get(), b, bLength) != 1) ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        // Only when OpenSSL itself cannot run SHA-256: nothing can be hashed.
        throw std::runtime_error("SHA-256 is not available");
    }
    return out;
}

bool isPowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// n must not be 0, for which the builtin is undefined.
unsigned trailingZeros(std::uint64_t n) { return static_cast<unsigned>(__builtin_ctzll(n)); }

// The largest power of two below n (n >= 2): the split point k of RFC 9162.
std::uint64_t splitPoint(std::uint64_t n) {
    // Using n - 1 makes the result strictly smaller than n: 7 and 8 both give 4, and 9 gives 8.
    return std::uint64_t{1} << (63 - __builtin_clzll(n - 1));
}

// MTH(D[begin:end]), begin < end.
bool rangeHash(const NodeSource& source, std::uint64_t begin, std::uint64_t end, Hash& out) {
    const std::uint64_t n = end - begin;
    // A full, aligned range is a stored node and ends the recursion: [4, 8) is level 2, index 1.
    // Other ranges are split, so [0, 7) is read as [0, 4), [4, 6) and [6, 7).
    if (isPowerOfTwo(n) && begin % n == 0) {
        const unsigned level = trailingZeros(n);
        return source.node(level, begin >> level, out);
    }
    const std::uint64_t k = splitPoint(n);
    Hash left{};
    Hash right{};
    if (!rangeHash(source, begin, begin + k, left) || !rangeHash(source, begin + k, end, right)) {
        return false;
    }
    out = nodeHash(left, right);
    return true;
}

// PATH(m, D[begin:end]).
bool path(const NodeSource& source, std::uint64_t m, std::uint64_t begin, std::uint64_t end,
          std::vector<Hash>& out) {
    const std::uint64_t n = end - begin;
    // m counts from begin, not from leaf 0, hence the m - k when descending to the right.
    if (n <= 1) return true;
    const std::uint64_t k = splitPoint(n);
    Hash sibling{};
    if (m < k) {
        if (!path(source, m, begin, begin + k, out) || !rangeHash(source, begin + k, end, sibling)) {
            return false;
        }
    } else if (!path(source, m - k, begin + k, end, out) ||
               !rangeHash(source, begin, begin + k, sibling)) {
        return false;
    }
    // Added after the recursion, so siblings run from the leaf upwards, as rootFromInclusion
    // consumes them. For leaf 4 of 7 they are leaf 5, leaf 6 and the node over [0, 4).
    out.push_back(sibling);
    return true;
}

// SUBPROOF(m, D[begin:end], b).
bool subproof(const NodeSource& source, std::uint64_t m, std::uint64_t begin, std::uint64_t end,
              bool whole, std::vector<Hash>& out) {
    const std::uint64_t n = end - begin;
    Hash hash{};
    if (m == n) {
        // whole means this range is the entire old tree, whose root the verifier already has, so
        // it is not sent. Any step to the right clears it. From 3 to 7 leaves the proof is leaf 2,
        // leaf 3, [0, 2) and [4, 7).
        if (whole) return true;
        if (!rangeHash(source, begin, end, hash)) return false;
        out.push_back(hash);
        return true;
    }
    const std::uint64_t k = splitPoint(n);
    if (m <= k) {
        if (!subproof(source, m, begin, begin + k, whole, out) ||
            !rangeHash(source, begin + k, end, hash)) {
            return false;
        }
    } else if (!subproof(source, m - k, begin + k, end, false, out) ||
               !rangeHash(source, begin, begin + k, hash)) {
        return false;
    }
    out.push_back(hash);
    return true;
}

// Stands in for a source while a proof lists the subtrees it needs: every
// read succeeds with a placeholder and is noted.
class Recorder : public NodeSource {
public:
    explicit Recorder(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool node(unsigned level, std::uint64_t index, Hash& out) const override {
        ids_.push_back({level, index});
        out = Hash{};
        return true;
    }
    std::vector<NodeId>& ids() const { return ids_; }

private:
    std::uint64_t size_;
    // Mutable because node is const in the interface, yet has to record what was asked.
    mutable std::vector<NodeId> ids_;
};

// The subtrees read for a proof, found by id.
class Resolved : public NodeSource {
public:
    // Keeps references, so both vectors must outlive it. ids must be sorted for the binary search,
    // and hashes[i] must belong to ids[i].
    Resolved(std::uint64_t size, const std::vector<NodeId>& ids, const std::vector<Hash>& hashes)
        : size_(size), ids_(ids), hashes_(hashes) {}
    std::uint64_t size() const override { return size_; }
    bool node(unsigned level, std::uint64_t index, Hash& out) const override {
        const NodeId id{level, index};
        const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (it == ids_.end() || !(*it == id)) return false;
        out = hashes_[static_cast<std::size_t>(it - ids_.begin())];
        return true;
    }

private:
    std::uint64_t size_;
    const std::vector<NodeId>& ids_;
    const std::vector<Hash>& hashes_;
};

// Runs `compute` once to list the subtrees it reads, reads them all in one
// batch, and runs it again on what was read.
template <typename Compute>
bool batched(const NodeSource& source, Compute compute) {
    const Recorder recorder(source.size());
    // The choice of nodes depends on sizes and indexes, never on hash values, so the placeholders
    // lead to the same reads as the real run. compute must reset its output each time; after a
    // false return that output may hold placeholder results.
    if (!compute(recorder)) return false;
    std::vector<NodeId>& ids = recorder.ids();
    std::sort(ids.begin(), ids.end());
    // Sorting comes first because unique drops only neighbouring duplicates, and Resolved needs
    // the order too.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Hash> hashes;
    if (!source.nodes(ids, hashes) || hashes.size() != ids.size()) return false;
    return compute(Resolved(source.size(), ids, hashes));
}

}  // namespace

bool NodeSource::nodes(const std::vector<NodeId>& ids, std::vector<Hash>& out) const {
    out.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!node(ids[i].level, ids[i].index, out[i])) return false;
    }
    return true;
}

Hash leafHash(std::string_view entry) { return sha256(0x00, entry.data(), entry.size(), nullptr, 0); }

Hash nodeHash(const Hash& left, const Hash& right) {
    return sha256(0x01, left.data(), left.size(), right.data(), right.size());
}

// The empty tree hashes no bytes at all, not even a prefix, so its root differs from the leaf hash
// of an empty entry.
Hash emptyRoot() {
    Hash out{};
    unsigned int length = 0;
    if (EVP_Digest(nullptr, 0, out.data(), &length, sha256Algorithm(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return out;
}

bool rootHash(const NodeSource& source, std::uint64_t size, Hash& out) {
    if (size > source.size()) return false;
    // Handled apart because rangeHash needs at least one leaf. A size below source.size() gives
    // the root the tree had at that size.
    if (size == 0) {
        out = emptyRoot();
        return true;
    }
    return batched(source, [&](const NodeSource& s) { return rangeHash(s, 0, size, out); });
}

bool inclusionProof(const NodeSource& source, std::uint64_t index, std::uint64_t size,
                    std::vector<Hash>& out) {
    out.clear();
    if (index >= size || size > source.size()) return false;
    return batched(source, [&](const NodeSource& s) {
        // Drops the placeholders of the first run, which would otherwise stand before the real
        // hashes.
        out.clear();
        return path(s, index, 0, size, out);
    });
}

bool consistencyProof(const NodeSource& source, std::uint64_t oldSize, std::uint64_t newSize,
                      std::vector<Hash>& out) {
    out.clear();
    if (oldSize > newSize || newSize > source.size()) return false;
    // Both cases succeed with an empty proof, which is what verifyConsistency expects for them.
    if (oldSize == 0 || oldSize == newSize) return true;
    return batched(source, [&](const NodeSource& s) {
        out.clear();
        return subproof(s, oldSize, 0, newSize, true, out);
    });
}

bool rootFromInclusion(const Hash& leaf, std::uint64_t index, std::uint64_t size,
                       const std::vector<Hash>& path, Hash& root) {
    if (index >= size) return false;
    // fn is the position of the current node and sn that of the last node on the same level; both
    // halve with each level climbed.
    std::uint64_t fn = index;
    std::uint64_t sn = size - 1;
    Hash r = leaf;
    for (const Hash& p : path) {
        // sn at 0 means the root is reached, so a further hash makes the path too long; the check
        // after the loop refuses one too short.
        if (sn == 0) return false;
        if ((fn & 1) != 0 || fn == sn) {
            r = nodeHash(p, r);
            if ((fn & 1) == 0) {
                // A last node at an even position has no sibling and rises unchanged until it is a
                // right child. For leaf 2 of 3, fn and sn go from 2 to 1 here, then to 0 below,
                // using one hash.
                while ((fn & 1) == 0 && fn != 0) {
                    fn >>= 1;
                    sn >>= 1;
                }
            }
        } else {
            r = nodeHash(r, p);
        }
        fn >>= 1;
        sn >>= 1;
    }
    if (sn != 0) return false;
    root = r;
    return true;
}

bool verifyInclusion(const Hash& leaf, std::uint64_t index, std::uint64_t size,
                     const std::vector<Hash>& path, const Hash& root) {
    Hash computed{};
    return rootFromInclusion(leaf, index, size, path, computed) && computed == root;
}

bool verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize, const Hash& oldRoot,
                       const Hash& newRoot, const std::vector<Hash>& proof) {
    if (oldSize > newSize) return false;
    if (oldSize == newSize) return proof.empty() && oldRoot == newRoot;
    if (oldSize == 0) return proof.empty();
    if (proof.empty()) return false;
    std::vector<Hash> path;
    path.reserve(proof.size() + 1);
    // For such sizes the old tree is one complete subtree and subproof leaves its root out, so it
    // is put back as the starting hash.
    if (isPowerOfTwo(oldSize)) path.push_back(oldRoot);
    path.insert(path.end(), proof.begin(), proof.end());
    std::uint64_t fn = oldSize - 1;
    std::uint64_t sn = newSize - 1;
    // Climbs to the largest complete subtree that ends the old tree, where the proof starts. From
    // 4 to 7 leaves, fn goes 3, 1, 0 and sn 6, 3, 1.
    while ((fn & 1) != 0) {
        fn >>= 1;
        sn >>= 1;
    }
    Hash fr = path[0];
    Hash sr = path[0];
    for (std::size_t i = 1; i < path.size(); ++i) {
        const Hash& c = path[i];
        if (sn == 0) return false;
        // Hashes to the left belong to both trees and go into fr and sr; those to the right were
        // added later and change only sr. Thus one proof rebuilds both roots.
        if ((fn & 1) != 0 || fn == sn) {
            fr = nodeHash(c, fr);
            sr = nodeHash(c, sr);
            if ((fn & 1) == 0) {
                while ((fn & 1) == 0 && fn != 0) {
                    fn >>= 1;
                    sn >>= 1;
                }
            }
        } else {
            sr = nodeHash(sr, c);
        }
        fn >>= 1;
        sn >>= 1;
    }
    return fr == oldRoot && sr == newRoot && sn == 0;
}

void CompactRange::append(const Hash& leaf, std::vector<Hash>* completed) {
    Hash hash = leaf;
    if (completed != nullptr) completed->push_back(hash);
    // Works like a binary carry: peaks_ has one root per set bit of size_, largest first, and each
    // low set bit means an equal-sized neighbour to merge. At size 3 the new leaf merges twice and
    // leaves one peak over 4 leaves.
    for (unsigned level = 0; ((size_ >> level) & 1) != 0; ++level) {
        hash = nodeHash(peaks_.back(), hash);
        peaks_.pop_back();
        if (completed != nullptr) completed->push_back(hash);
    }
    peaks_.push_back(hash);
    ++size_;
}

Hash CompactRange::root() const {
    if (peaks_.empty()) return emptyRoot();
    Hash root = peaks_.back();
    // Folds from the smallest peak to the largest: with 7 leaves, the peak of 2 joins the peak of
    // 1, then the peak of 4 joins that.
    for (std::size_t i = peaks_.size() - 1; i-- > 0;) root = nodeHash(peaks_[i], root);
    return root;
}

// The caller must pass one peak per set bit of size, largest first; this is not checked, and
// append and root rely on it.
void CompactRange::reset(std::uint64_t size, std::vector<Hash> peaks) {
    size_ = size;
    peaks_ = std::move(peaks);
}

void MemoryTree::append(const Hash& leaf) {
    if (levels_.empty()) levels_.emplace_back();
    levels_[0].push_back(leaf);
    // An even count means the last two nodes form a complete pair, so the parent is added and the
    // level above is tested in turn. An unpaired node gets no parent yet.
    for (std::size_t level = 0; levels_[level].size() % 2 == 0; ++level) {
        if (levels_.size() == level + 1) levels_.emplace_back();
        // Taken after emplace_back, which may move the levels and would leave an earlier reference
        // dangling.
        const std::vector<Hash>& below = levels_[level];
        levels_[level + 1].push_back(nodeHash(below[below.size() - 2], below.back()));
    }
}

bool MemoryTree::node(unsigned level, std::uint64_t index, Hash& out) const {
    if (level >= levels_.size() || index >= levels_[level].size()) return false;
    out = levels_[level][static_cast<std::size_t>(index)];
    return true;
}

std::uint64_t postOrderPosition(unsigned level, std::uint64_t index) {
    const std::uint64_t width = std::uint64_t{1} << level;
    // Counts the nodes of all leaves before this subtree, then its own 2 * width - 1 nodes, less
    // one because its root comes last. Level 1, index 1 gives 4 - 1 + 4 - 2 = 5.
    return 2 * index * width - static_cast<std::uint64_t>(__builtin_popcountll(index)) +
           2 * width - 2;
}

std::uint64_t postOrderCount(std::uint64_t size) {
    // A complete subtree of w leaves has 2w - 1 nodes, and there is one per set bit of size: 3
    // leaves give 6 - 2 = 4.
    return 2 * size - static_cast<std::uint64_t>(__builtin_popcountll(size));
}

}  // namespace quv::tlog
