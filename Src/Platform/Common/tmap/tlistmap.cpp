#include "allocation.h"
#include "pelx/common.h"
#include "tmap.h"

namespace {

struct tlistmap_node {
    void* key;
    void* value;
    tlistmap_node* next;
};

/// Only its address is used: it ends every chain.
tlistmap_node gEnd;

struct link_map : tmap {
    tlistmap_node* root;
    Equal equal;
    DupKey dupKey;
    FreeKey freeKey;
    FreeValue freeValue;
};

link_map& wholeOf(tmap* map) {
    return *static_cast<link_map*>(map);
}

/// The link that points at the key's node, or else at the end.
tlistmap_node*& linkTo(link_map& map, const void* key) {
    tlistmap_node** link = &map.root;
    while (*link != &gEnd && !map.equal(key, (*link)->key)) link = &(*link)->next;
    return *link;
}

void removeAt(const link_map& map, tlistmap_node*& link) {
    const pelx::Owned<tlistmap_node> node(link);
    link = node->next;
    if (map.freeValue != nullptr) map.freeValue(node->value);
    if (map.freeKey != nullptr) map.freeKey(node->key);
}

int32_t insert(tmap* base, const void* key, void* value) {
    link_map& map = wholeOf(base);
    if (tlistmap_node* known = linkTo(map, key); known != &gEnd) {
        known->value = value;
        return QOVA_ER_NoERROR;
    }

    auto node = pelx::makeOwned<tlistmap_node>();
    if (!node) return QOVA_ER_MEM_INSUFFICIENT;
    *node = {map.dupKey(key), value, map.root};
    if (node->key == nullptr) return -1;
    map.root = node.release();
    return QOVA_ER_NoERROR;
}

void* find(tmap* base, const void* key) {
    const tlistmap_node* node = linkTo(wholeOf(base), key);
    return node != &gEnd ? node->value : &gEnd;
}

int32_t erase(tmap* base, const void* key) {
    link_map& map = wholeOf(base);
    tlistmap_node*& link = linkTo(map, key);
    if (link == &gEnd) return -1;
    removeAt(map, link);
    return QOVA_ER_NoERROR;
}

void clear(tmap* base) {
    link_map& map = wholeOf(base);
    while (map.root != &gEnd) removeAt(map, map.root);
}

}  // namespace

int32_t tlistmap_init(tmap** map, Equal equal, DupKey dupKey, FreeKey freeKey, FreeValue freeValue) {
    if (map == nullptr || equal == nullptr || dupKey == nullptr) return QOVA_ER_INVALID_ARG;
    *map = pelx::create<link_map>(
        link_map{{insert, find, erase, clear, &gEnd}, &gEnd, equal, dupKey, freeKey, freeValue});
    return *map != nullptr ? QOVA_ER_NoERROR : QOVA_ER_MEM_INSUFFICIENT;
}

int32_t tlistmap_deinit(tmap** map) {
    if (map == nullptr || *map == nullptr) return QOVA_ER_NoERROR;
    clear(*map);
    pelx::destroy(&wholeOf(std::exchange(*map, nullptr)));
    return QOVA_ER_NoERROR;
}
