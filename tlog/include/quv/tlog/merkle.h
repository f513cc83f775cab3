// The Merkle tree of the transparency log (RFC 9162, section 2.1): leaf and
// node hashes, the tree's root, and the inclusion and consistency proofs, made
// and checked.
//
// The tree is read through a NodeSource that yields the hash of any complete
// subtree (2^level leaves starting at leaf index * 2^level), so that the same
// proof code serves the on-disk store and the in-memory tree. Every hash a
// proof needs is a complete subtree or a range along the tree's right edge,
// which is made from at most one complete subtree per level: a proof costs
// O(log^2 n) node reads at most and no re-hash of entries. The subtrees a
// proof needs depend on the sizes alone, so each proof first lists them and
// then reads them in one NodeSource::nodes call.
#ifndef QUV_TLOG_MERKLE_H
#define QUV_TLOG_MERKLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quv/tlog/hash.h"

namespace quv::tlog {

/// SHA-256(0x00 || entry): the leaf hash of one entry (its bytes without the newline).
Hash leafHash(std::string_view entry);
/// SHA-256(0x01 || left || right).
Hash nodeHash(const Hash& left, const Hash& right);
/// SHA-256 of nothing: the root of the empty tree.
Hash emptyRoot();

/// One complete subtree: leaves [index * 2^level, (index + 1) * 2^level).
struct NodeId {
    unsigned level = 0;
    std::uint64_t index = 0;
    bool operator==(const NodeId& other) const {
        return level == other.level && index == other.index;
    }
    bool operator<(const NodeId& other) const {
        return level != other.level ? level < other.level : index < other.index;
    }
};

/// The hashes of a tree's complete subtrees.
class NodeSource {
public:
    virtual ~NodeSource() = default;
    /// The number of leaves.
    virtual std::uint64_t size() const = 0;
    /// The hash of leaves [index * 2^level, (index + 1) * 2^level), all below
    /// size(). False when it cannot be read (an I/O error); `out` is then unspecified.
    virtual bool node(unsigned level, std::uint64_t index, Hash& out) const = 0;
    /// The hashes of `ids` in their order. The proofs below ask for every
    /// hash they need in one call, so that a stored tree can read them as one
    /// sorted batch; this default reads them one at a time with node().
    virtual bool nodes(const std::vector<NodeId>& ids, std::vector<Hash>& out) const;
};

/// MTH of the first `size` leaves (size <= source.size()). False on a read
/// error or a size beyond the source.
bool rootHash(const NodeSource& source, std::uint64_t size, Hash& out);

/// The RFC 9162 inclusion path PATH(index, D[0:size]) (section 2.1.3.1),
/// from the leaf's sibling up. False when index >= size, size > source.size()
/// or on a read error.
bool inclusionProof(const NodeSource& source, std::uint64_t index, std::uint64_t size,
                    std::vector<Hash>& out);

/// The RFC 9162 consistency proof PROOF(oldSize, D[0:newSize]) (section
/// 2.1.4.1); empty when oldSize is 0 or equal to newSize. False when oldSize >
/// newSize, newSize > source.size() or on a read error.
bool consistencyProof(const NodeSource& source, std::uint64_t oldSize, std::uint64_t newSize,
                      std::vector<Hash>& out);

/// The root that `path` leads to from `leaf` at `index` in a tree of `size`
/// leaves (RFC 9162 section 2.1.3.2, steps 1-4). False when the path cannot
/// belong to that index and size (too short, too long, index >= size).
bool rootFromInclusion(const Hash& leaf, std::uint64_t index, std::uint64_t size,
                       const std::vector<Hash>& path, Hash& root);

/// True when `path` proves `leaf` at `index` in the tree of `size` leaves and `root`.
bool verifyInclusion(const Hash& leaf, std::uint64_t index, std::uint64_t size,
                     const std::vector<Hash>& path, const Hash& root);

/// True when `proof` shows that the tree of `oldSize` leaves and `oldRoot` is
/// a prefix of the tree of `newSize` leaves and `newRoot` (RFC 9162 section
/// 2.1.4.2). Size 0 is consistent with any tree (empty proof); equal sizes
/// need equal roots and an empty proof; oldSize > newSize never verifies.
bool verifyConsistency(std::uint64_t oldSize, std::uint64_t newSize, const Hash& oldRoot,
                       const Hash& newRoot, const std::vector<Hash>& proof);

/// Appends leaves to a forest of perfect subtrees, keeping only its peaks
/// (one per set bit of the size): the compact form of a tree that grows at
/// its right edge. Used to add entries and to recompute a stored tree.
class CompactRange {
public:
    /// Adds one leaf hash. `completed`, when given, receives the hashes of
    /// every subtree the leaf completes, the leaf first, bottom up (the order
    /// in which the store keeps them).
    void append(const Hash& leaf, std::vector<Hash>* completed = nullptr);
    std::uint64_t size() const { return size_; }
    /// The root of the tree of size() leaves.
    Hash root() const;
    /// Starts from a stored tree: `peaks` are its complete subtrees, largest first.
    void reset(std::uint64_t size, std::vector<Hash> peaks);
    const std::vector<Hash>& peaks() const { return peaks_; }

private:
    std::uint64_t size_ = 0;
    std::vector<Hash> peaks_;  ///< largest (leftmost) first
};

/// A whole tree in memory: every complete subtree's hash, level by level.
class MemoryTree : public NodeSource {
public:
    void append(const Hash& leaf);
    std::uint64_t size() const override { return levels_.empty() ? 0 : levels_[0].size(); }
    bool node(unsigned level, std::uint64_t index, Hash& out) const override;

private:
    std::vector<std::vector<Hash>> levels_;
};

/// Where the store keeps the node (level, index) in its file of hashes: the
/// post-order position, counting from 0, of that subtree's root in the
/// forest of all leaves. Leaf i is at 2i - popcount(i); the nodes a leaf
/// completes follow it.
std::uint64_t postOrderPosition(unsigned level, std::uint64_t index);
/// How many hashes a forest of `size` leaves holds: 2 * size - popcount(size).
std::uint64_t postOrderCount(std::uint64_t size);

}  // namespace quv::tlog

#endif  // QUV_TLOG_MERKLE_H
