#include "qova_bst.h"

#include "allocation.h"

qova_bst_node* qova_bst_new_node(void* data) {
    return pelx::create<qova_bst_node>(qova_bst_node{data, nullptr, nullptr});
}

void qova_bst_free_node(qova_bst_node* node) {
    pelx::destroy(node);
}

qova_bst_node** qova_bst_search(qova_bst_node** root, comparator compare, const void* data) {
    qova_bst_node** link = root;
    while (*link != nullptr) {
        const int32_t order = compare(data, (*link)->data);
        if (order == 0) break;
        link = order < 0 ? &(*link)->left : &(*link)->right;
    }
    return link;
}

bool qova_bst_insert(qova_bst_node** root, comparator compare, void* data) {
    qova_bst_node** link = qova_bst_search(root, compare, data);
    if (*link != nullptr) return false;
    *link = qova_bst_new_node(data);
    return *link != nullptr;
}

void qova_bst_delete(qova_bst_node** link) {
    qova_bst_node* node = *link;
    if (node->left != nullptr && node->right != nullptr) {
        link = &node->left;
        while ((*link)->right != nullptr) link = &(*link)->right;
        node->data = (*link)->data;
        node = *link;
    }
    *link = node->left != nullptr ? node->left : node->right;
    qova_bst_free_node(node);
}

// Rising keys make one long chain to the right, so both walks loop that way instead of recursing.

int32_t qova_bst_walkpre(qova_bst_node* node, actionfn action, int32_t mode) {
    int32_t count = 0;
    for (; node != nullptr; node = node->right) {
        const int32_t result = action(node, mode);
        if (result != 0) ++count;
        if (result < 0) break;
        count += qova_bst_walkpre(node->left, action, mode);
    }
    return count;
}

int32_t qova_bst_walk_purge(qova_bst_node** link, isdeletedfn isDeleted) {
    int32_t count = 0;
    while (qova_bst_node* node = *link) {
        count += qova_bst_walk_purge(&node->left, isDeleted);
        if (isDeleted(node->data) == 0) {
            link = &node->right;
            continue;
        }
        qova_platform_free(node->data);
        qova_bst_delete(link);
        ++count;
    }
    return count;
}
