// An unbalanced binary search tree of pointers. It takes no lock: its owner guards it.
// A link is the root pointer or a child pointer.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct qova_bst_node {
    void* data;
    qova_bst_node* left;
    qova_bst_node* right;
};

using comparator = int32_t (*)(const void* left, const void* right);
using actionfn = int32_t (*)(qova_bst_node* node, int32_t mode);
using isdeletedfn = int32_t (*)(const void* data);

PELX_BEGIN_EXPORTS

qova_bst_node* qova_bst_new_node(void* data);

/// Leaves the node's data alone.
void qova_bst_free_node(qova_bst_node* node);

/// The link where the data is, or would be.
qova_bst_node** qova_bst_search(qova_bst_node** root, comparator compare, const void* data);

/// False, with the tree unchanged, when equal data is there already or memory runs out.
bool qova_bst_insert(qova_bst_node** root, comparator compare, void* data);

/// Takes the data at the link out of the tree, without freeing it.
void qova_bst_delete(qova_bst_node** link);

/// Acts on each node before its subtrees, and counts the results that are not 0; a negative one skips
/// the subtrees. The action may insert, but not delete.
int32_t qova_bst_walkpre(qova_bst_node* node, actionfn action, int32_t mode);

/// Removes and frees the data that is marked deleted, and counts it.
int32_t qova_bst_walk_purge(qova_bst_node** link, isdeletedfn isDeleted);

PELX_END_EXPORTS
