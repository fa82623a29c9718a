// The frames of a tree-kind FIFO: an AVL tree of frame nodes, ordered by the plain unsigned frame number,
// each node heading the chain of its frame's other entries in position order. It is the same for both
// entry families, and its caller holds the FIFO's lock.
#pragma once

#include <algorithm>
#include <cstdint>

namespace pelx::fifo {

// Frames come mostly in ascending order, which would make a plain search tree a list; kept balanced, its
// height stays below 1.45 log2 of the frame count, so the recursions below are a few dozen calls deep at
// most, whatever a peer sends.
template <class Entry>
struct FrameTree {
    static uint8_t height(const Entry* node) { return node != nullptr ? node->i_height : 0; }

    /// The link that points at the frame's node, or the empty link where that node would go.
    static Entry** link(Entry** root, uint32_t frmNo) {
        Entry** at = root;
        while (*at != nullptr && (*at)->i_frmNo != frmNo)
            at = frmNo < (*at)->i_frmNo ? &(*at)->p_left : &(*at)->p_right;
        return at;
    }

    static Entry* find(Entry* root, uint32_t frmNo) { return *link(&root, frmNo); }

    /// Adds the node of a frame that is not held yet; its chain comes with it.
    static Entry* insert(Entry* root, Entry* node) {
        if (root == nullptr) {
            node->p_left = node->p_right = nullptr;
            node->i_height = 1;
            return node;
        }
        Entry*& side = node->i_frmNo < root->i_frmNo ? root->p_left : root->p_right;
        side = insert(side, node);
        return rebalance(root);
    }

    /// Unlinks the node of a frame that is held, and clears its tree links.
    static Entry* remove(Entry* root, uint32_t frmNo) {
        if (root->i_frmNo != frmNo) {
            Entry*& side = frmNo < root->i_frmNo ? root->p_left : root->p_right;
            side = remove(side, frmNo);
            return rebalance(root);
        }
        Entry* left = root->p_left;
        Entry* right = root->p_right;
        root->p_left = root->p_right = nullptr;
        if (right == nullptr) return left;
        Entry* successor = nullptr;
        right = takeLeftmost(right, &successor);
        successor->p_left = left;
        successor->p_right = right;
        return rebalance(successor);
    }

    /// Another entry of the same frame takes the place of the node at the link.
    static void replace(Entry** at, Entry* replacement) {
        Entry* node = *at;
        replacement->p_left = node->p_left;
        replacement->p_right = node->p_right;
        replacement->i_height = node->i_height;
        node->p_left = node->p_right = nullptr;
        *at = replacement;
    }

    static Entry* leftmost(Entry* node) {
        while (node != nullptr && node->p_left != nullptr) node = node->p_left;
        return node;
    }

    static Entry* rightmost(Entry* node) {
        while (node != nullptr && node->p_right != nullptr) node = node->p_right;
        return node;
    }

    /// The node with the smallest frame number at or above `frmNo`, which may lie past every number.
    static Entry* lowerBound(Entry* node, uint64_t frmNo) {
        Entry* best = nullptr;
        while (node != nullptr) {
            if (node->i_frmNo >= frmNo) {
                best = node;
                node = node->p_left;
            } else {
                node = node->p_right;
            }
        }
        return best;
    }

    static uint32_t countNodes(const Entry* node) {
        return node != nullptr ? 1 + countNodes(node->p_left) + countNodes(node->p_right) : 0;
    }

    /// Hands every node, chain and all, to `release`. It needs no memory: left children are rotated up
    /// until the root has none, and then the root goes.
    template <class Release>
    static void clear(Entry* root, Release release) {
        while (root != nullptr) {
            if (Entry* left = root->p_left) {
                root->p_left = left->p_right;
                left->p_right = root;
                root = left;
                continue;
            }
            Entry* next = root->p_right;
            root->p_right = nullptr;
            release(root);
            root = next;
        }
    }

private:
    static void update(Entry* node) {
        node->i_height = static_cast<uint8_t>(1 + std::max(height(node->p_left), height(node->p_right)));
    }

    static Entry* rotateRight(Entry* node) {
        Entry* left = node->p_left;
        node->p_left = left->p_right;
        left->p_right = node;
        update(node);
        update(left);
        return left;
    }

    static Entry* rotateLeft(Entry* node) {
        Entry* right = node->p_right;
        node->p_right = right->p_left;
        right->p_left = node;
        update(node);
        update(right);
        return right;
    }

    static Entry* rebalance(Entry* node) {
        update(node);
        const int lean = height(node->p_left) - height(node->p_right);
        if (lean > 1) {
            if (height(node->p_left->p_left) < height(node->p_left->p_right))
                node->p_left = rotateLeft(node->p_left);
            return rotateRight(node);
        }
        if (lean < -1) {
            if (height(node->p_right->p_right) < height(node->p_right->p_left))
                node->p_right = rotateRight(node->p_right);
            return rotateLeft(node);
        }
        return node;
    }

    static Entry* takeLeftmost(Entry* node, Entry** leftmost) {
        if (node->p_left == nullptr) {
            *leftmost = node;
            return node->p_right;
        }
        node->p_left = takeLeftmost(node->p_left, leftmost);
        return rebalance(node);
    }
};

}  // namespace pelx::fifo
