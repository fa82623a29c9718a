// Which key callback serves which context, and the dispatchers through which OpenSSL reaches it. Any thread
// may register; the dispatchers run on the thread of a handshake.
#pragma once

#include <openssl/ssl.h>

#include <optional>

#include "allocation.h"
#include "pelx/schl.h"
#include "sync.h"

namespace pelx {

template <class Callback>
struct PskInfo {
    void* arg;
    Callback cb;
    const SSL_CTX* ctx;
};

/// At most one entry for each context.
template <class Callback>
class PskRegistry {
public:
    using Info = PskInfo<Callback>;
    enum class Outcome { Added, Replaced, NoMemory };

    Outcome set(const Info& info) {
        Lock lock(mutex_);
        Node*& node = linkTo(info.ctx);
        if (node != nullptr) {
            node->info = info;
            return Outcome::Replaced;
        }
        node = create<Node>(Node{info, nullptr});
        return node != nullptr ? Outcome::Added : Outcome::NoMemory;
    }

    /// A copy, so that the callback runs without the lock and may itself register or remove.
    std::optional<Info> find(const SSL_CTX* ctx) {
        Lock lock(mutex_);
        const Node* node = linkTo(ctx);
        return node != nullptr ? std::optional(node->info) : std::nullopt;
    }

    void remove(const SSL_CTX* ctx) {
        Lock lock(mutex_);
        Node*& node = linkTo(ctx);
        if (node != nullptr) destroy(std::exchange(node, node->next));
    }

    void clear() {
        Lock lock(mutex_);
        while (head_ != nullptr) destroy(std::exchange(head_, head_->next));
    }

private:
    struct Node {
        Info info;
        Node* next;
    };

    /// The link to the context's node, or else the one at the end of the list.
    Node*& linkTo(const SSL_CTX* ctx) {
        Node** link = &head_;
        while (*link != nullptr && (*link)->info.ctx != ctx) link = &(*link)->next;
        return *link;
    }

    Mutex mutex_;
    Node* head_ = nullptr;
};

}  // namespace pelx

using ServerPSKInfo = pelx::PskInfo<PELX_sCHL_psk_server_callback>;
using ClientPSKInfo = pelx::PskInfo<PELX_sCHL_psk_client_callback>;
using server_psk_list_s = pelx::PskRegistry<PELX_sCHL_psk_server_callback>;
using client_psk_list_s = pelx::PskRegistry<PELX_sCHL_psk_client_callback>;

PELX_BEGIN_EXPORTS

extern server_psk_list_s gServerPSKList;
extern client_psk_list_s gClientPSKList;

/// These find the PELX_sCHL in the session's application data. Without a callback they refuse.
unsigned sCHL_psk_server_callback(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPskLength);
unsigned sCHL_psk_client_callback(SSL* ssl, const char* hint, char* identity, unsigned maxIdentityLength,
                                  unsigned char* psk, unsigned maxPskLength);

PELX_END_EXPORTS
