// Command tilecheck reads a folder of the log's tiles with Go's reference
// code (golang.org/x/mod/sumdb/note and sumdb/tlog) and exits non-zero, with
// a message, on anything that does not hold:
//
//	tilecheck -dir DIR -vkey VKEY [-origin ORIGIN] [-entries FILE] [-older NOTE-FILE]...
//
// DIR/checkpoint must open with note.Open under the verifier key VKEY and
// carry a checkpoint (origin, size, base64 root). Every tile that tree
// publishes must be in DIR, and the hashes read through tlog.TileHashReader
// (which checks each tile against the checkpoint's root) must give the root.
// With -entries (the log's lines, one a line, exactly the checkpoint's
// size), every leaf must be tlog.RecordHash of its line, every hash tile must
// equal the one tlog.ReadTileData makes from a tree Go builds from the lines,
// every entry bundle must decode to its lines, and tlog.ProveRecord's proofs
// read from the tiles must pass tlog.CheckRecord. Each -older checkpoint must
// open, have that tree's root, and be proven a prefix of the newest one with
// tlog.ProveTree and tlog.CheckTree.
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const height = 8

type fileList []string

func (l *fileList) String() string     { return strings.Join(*l, ",") }
func (l *fileList) Set(v string) error { *l = append(*l, v); return nil }

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "tilecheck: "+format+"\n", args...)
	os.Exit(1)
}

// Our folder's path of a hash tile: Go's tile path without its height
// element, tile/8/L/N[.p/W] as tile/L/N[.p/W].
func hashTilePath(t tlog.Tile) string {
	prefix := fmt.Sprintf("tile/%d/", height)
	p := t.Path()
	if !strings.HasPrefix(p, prefix) {
		fail("unexpected Go tile path %s", p)
	}
	return "tile/" + strings.TrimPrefix(p, prefix)
}

// The bundle of the entries of level 0's tile t: tile/entries/N[.p/W].
func bundlePath(t tlog.Tile) string {
	prefix := fmt.Sprintf("tile/%d/0/", height)
	p := t.Path()
	if t.L != 0 || !strings.HasPrefix(p, prefix) {
		fail("unexpected Go tile path %s", p)
	}
	return "tile/entries/" + strings.TrimPrefix(p, prefix)
}

type folderTiles struct {
	dir   string
	reads int
}

func (r *folderTiles) Height() int { return height }

func (r *folderTiles) ReadTiles(tiles []tlog.Tile) ([][]byte, error) {
	data := make([][]byte, len(tiles))
	for i, t := range tiles {
		b, err := os.ReadFile(filepath.Join(r.dir, hashTilePath(t)))
		if err != nil {
			return nil, err
		}
		data[i] = b
		r.reads++
	}
	return data, nil
}

func (r *folderTiles) SaveTiles(tiles []tlog.Tile, data [][]byte) {}

type checkpoint struct {
	origin string
	tree   tlog.Tree
}

// Opens a signed checkpoint: origin, size and base64 root, then optional
// extension lines.
func openCheckpoint(path string, verifiers note.Verifiers, origin string) checkpoint {
	msg, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	n, err := note.Open(msg, verifiers)
	if err != nil {
		fail("%s: note.Open: %v", path, err)
	}
	lines := strings.Split(n.Text, "\n")
	if len(lines) < 4 || lines[len(lines)-1] != "" {
		fail("%s: not a checkpoint: %q", path, n.Text)
	}
	size, err := strconv.ParseInt(lines[1], 10, 64)
	if err != nil || size < 0 || strconv.FormatInt(size, 10) != lines[1] {
		fail("%s: bad tree size %q", path, lines[1])
	}
	root, err := base64.StdEncoding.DecodeString(lines[2])
	if err != nil || len(root) != tlog.HashSize {
		fail("%s: bad root %q", path, lines[2])
	}
	if origin != "" && lines[0] != origin {
		fail("%s: origin %q, want %q", path, lines[0], origin)
	}
	var c checkpoint
	c.origin = lines[0]
	c.tree.N = size
	copy(c.tree.Hash[:], root)
	return c
}

// The tiles of the tree of size n as c2sp tiles: the full ones of every
// level, then the partial one at each level's right edge.
func publishedTiles(n int64) []tlog.Tile {
	var tiles []tlog.Tile
	for _, t := range tlog.NewTiles(height, 0, n) {
		if t.W == 1<<height {
			tiles = append(tiles, t)
		}
	}
	return append(tiles, tlog.NewTiles(height, n, n)...)
}

type memoryHashes []tlog.Hash

func (m memoryHashes) ReadHashes(indexes []int64) ([]tlog.Hash, error) {
	out := make([]tlog.Hash, len(indexes))
	for i, x := range indexes {
		if x < 0 || x >= int64(len(m)) {
			return nil, errors.New("hash index beyond the tree")
		}
		out[i] = m[x]
	}
	return out, nil
}

func decodeBundle(b []byte) ([][]byte, error) {
	var entries [][]byte
	for len(b) > 0 {
		if len(b) < 2 {
			return nil, errors.New("cut length")
		}
		l := int(binary.BigEndian.Uint16(b))
		b = b[2:]
		if len(b) < l {
			return nil, errors.New("cut entry")
		}
		entries = append(entries, b[:l])
		b = b[l:]
	}
	return entries, nil
}

// The indexes whose proofs are checked: all of a small tree, else both
// ends, the tile edges near them and a stride through the rest.
func sampleIndexes(n int64) []int64 {
	var out []int64
	for i := int64(0); i < n; i++ {
		if n <= 2048 || i < 600 || i >= n-600 || i%97 == 0 || i%256 == 255 || i%256 == 0 {
			out = append(out, i)
		}
	}
	return out
}

func main() {
	dir := flag.String("dir", "", "the folder of tiles and its checkpoint")
	vkey := flag.String("vkey", "", "the log's verifier key")
	origin := flag.String("origin", "", "the checkpoint's expected origin")
	entriesFile := flag.String("entries", "", "the log's entry lines, one a line")
	var older fileList
	flag.Var(&older, "older", "an older signed checkpoint of the same log (repeatable)")
	flag.Parse()
	if *dir == "" || *vkey == "" || flag.NArg() != 0 {
		fail("usage: tilecheck -dir DIR -vkey VKEY [-origin ORIGIN] [-entries FILE] [-older NOTE]...")
	}
	verifier, err := note.NewVerifier(*vkey)
	if err != nil {
		fail("note.NewVerifier: %v", err)
	}
	verifiers := note.VerifierList(verifier)
	latest := openCheckpoint(filepath.Join(*dir, "checkpoint"), verifiers, *origin)
	tree := latest.tree
	if tree.N == 0 {
		if tree.Hash != tlog.Hash(sha256.Sum256(nil)) {
			fail("the empty tree's root is not SHA-256 of nothing")
		}
		fmt.Printf("tilecheck: empty tree\n")
		return
	}

	for _, t := range publishedTiles(tree.N) {
		paths := []string{hashTilePath(t)}
		if t.L == 0 {
			paths = append(paths, bundlePath(t))
		}
		for _, p := range paths {
			st, err := os.Lstat(filepath.Join(*dir, p))
			if err != nil || !st.Mode().IsRegular() {
				fail("tree of %d: %s is missing (%v)", tree.N, p, err)
			}
			if p == hashTilePath(t) && st.Size() != int64(t.W*tlog.HashSize) {
				fail("tree of %d: %s holds %d bytes, want %d", tree.N, p, st.Size(), t.W*tlog.HashSize)
			}
		}
	}

	reader := &folderTiles{dir: *dir}
	tiles := tlog.TileHashReader(tree, reader)
	th, err := tlog.TreeHash(tree.N, tiles)
	if err != nil {
		fail("tlog.TreeHash(%d) from the tiles: %v", tree.N, err)
	}
	if th != tree.Hash {
		fail("the tiles' root %v is not the checkpoint's %v", th, tree.Hash)
	}

	var lines [][]byte
	var memory memoryHashes
	if *entriesFile != "" {
		text, err := os.ReadFile(*entriesFile)
		if err != nil {
			fail("%v", err)
		}
		lines = bytes.Split(text, []byte("\n"))
		if len(lines) == 0 || len(lines[len(lines)-1]) != 0 {
			fail("%s does not end in a newline", *entriesFile)
		}
		lines = lines[:len(lines)-1]
		if int64(len(lines)) != tree.N {
			fail("%s holds %d lines, the checkpoint %d", *entriesFile, len(lines), tree.N)
		}

		// The leaves, read through the tiles in one call.
		leafIndexes := make([]int64, tree.N)
		for i := range leafIndexes {
			leafIndexes[i] = tlog.StoredHashIndex(0, int64(i))
		}
		leaves, err := tiles.ReadHashes(leafIndexes)
		if err != nil {
			fail("reading the leaves through the tiles: %v", err)
		}
		for i, line := range lines {
			if leaves[i] != tlog.RecordHash(line) {
				fail("leaf %d in the tiles is not tlog.RecordHash of line %d", i, i)
			}
		}

		// The tree Go makes from the lines, and the tiles it gives.
		for i, line := range lines {
			hashes, err := tlog.StoredHashes(int64(i), line, memory)
			if err != nil {
				fail("tlog.StoredHashes(%d): %v", i, err)
			}
			memory = append(memory, hashes...)
		}
		if mh, err := tlog.TreeHash(tree.N, memory); err != nil || mh != tree.Hash {
			fail("the lines' tree root %v is not the checkpoint's %v (%v)", mh, tree.Hash, err)
		}
		for _, t := range publishedTiles(tree.N) {
			want, err := tlog.ReadTileData(t, memory)
			if err != nil {
				fail("tlog.ReadTileData(%s): %v", t.Path(), err)
			}
			got, err := os.ReadFile(filepath.Join(*dir, hashTilePath(t)))
			if err != nil {
				fail("%v", err)
			}
			if !bytes.Equal(got, want) {
				fail("%s is not the tile Go makes from the lines", hashTilePath(t))
			}
			if t.L != 0 {
				continue
			}
			bundle, err := os.ReadFile(filepath.Join(*dir, bundlePath(t)))
			if err != nil {
				fail("%v", err)
			}
			entries, err := decodeBundle(bundle)
			if err != nil {
				fail("%s: %v", bundlePath(t), err)
			}
			if len(entries) != t.W {
				fail("%s holds %d entries, want %d", bundlePath(t), len(entries), t.W)
			}
			for k, e := range entries {
				i := t.N<<height + int64(k)
				if !bytes.Equal(e, lines[i]) {
					fail("%s: entry %d is not line %d", bundlePath(t), k, i)
				}
			}
		}

		for _, i := range sampleIndexes(tree.N) {
			proof, err := tlog.ProveRecord(tree.N, i, tiles)
			if err != nil {
				fail("tlog.ProveRecord(%d, %d): %v", tree.N, i, err)
			}
			if err := tlog.CheckRecord(proof, tree.N, tree.Hash, i, tlog.RecordHash(lines[i])); err != nil {
				fail("tlog.CheckRecord(%d, %d): %v", tree.N, i, err)
			}
		}
	}

	// Older trees: each checkpoint given, and with the lines also a few
	// sizes of Go's choosing, proven prefixes of the newest from the tiles.
	type oldTree struct {
		name string
		tree tlog.Tree
	}
	var olds []oldTree
	for _, path := range older {
		c := openCheckpoint(path, verifiers, latest.origin)
		olds = append(olds, oldTree{path, c.tree})
	}
	if memory != nil {
		for _, n := range []int64{1, 2, 3, 255, 256, 257, 511, 512, 65535, 65536, tree.N - 1, tree.N} {
			if n >= 1 && n <= tree.N {
				h, err := tlog.TreeHash(n, memory)
				if err != nil {
					fail("tlog.TreeHash(%d) of the lines: %v", n, err)
				}
				olds = append(olds, oldTree{fmt.Sprintf("the lines' tree of %d", n), tlog.Tree{N: n, Hash: h}})
			}
		}
	}
	for _, old := range olds {
		if old.tree.N > tree.N {
			fail("%s: tree of %d is larger than the checkpoint's %d", old.name, old.tree.N, tree.N)
		}
		if old.tree.N == 0 {
			continue
		}
		h, err := tlog.TreeHash(old.tree.N, tiles)
		if err != nil {
			fail("%s: tlog.TreeHash(%d) from the tiles: %v", old.name, old.tree.N, err)
		}
		if h != old.tree.Hash {
			fail("%s: the tiles' root at %d is %v, the checkpoint's %v", old.name, old.tree.N, h, old.tree.Hash)
		}
		proof, err := tlog.ProveTree(tree.N, old.tree.N, tiles)
		if err != nil {
			fail("%s: tlog.ProveTree(%d, %d): %v", old.name, tree.N, old.tree.N, err)
		}
		if err := tlog.CheckTree(proof, tree.N, tree.Hash, old.tree.N, old.tree.Hash); err != nil {
			fail("%s: tlog.CheckTree(%d, %d): %v", old.name, tree.N, old.tree.N, err)
		}
	}
	fmt.Printf("tilecheck: tree of %d (%s): %d tiles read, %d older trees proven\n",
		tree.N, latest.origin, reader.reads, len(olds))
}
