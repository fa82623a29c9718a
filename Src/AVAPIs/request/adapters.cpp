// The adapters between a server connection and the application: what the connection asks reaches the
// application's callback with the AV index in place of the connection, and what the application sends
// reaches the connection of the index. Every adapter holds a reference on the index while it touches the
// entry, and drops it on every path. The read thread for the callbacks, any thread for the send functions.
#include "request/adapters.h"

#include <cstring>

#include "cloud/cloud.h"
#include "module/av_module.h"
#include "module/call_ref.h"
#include "owned_json.h"
#include "qova_log.h"
#include "request/json_text.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusBadRequest = 400;
constexpr char kPushRegistration[] = "addPushNotificationService";

/// The connection's own AV index, held for the adapter's length. The owner's reference outlives it: a
/// stop waits for the read thread before it drops that.
class IndexOf {
public:
    // Finding the index and taking the reference are two steps, between which the index may pass
    // to another connection. The reference therefore counts only if the entry still names `av`;
    // otherwise it is dropped at once and held_ cleared, so that the destructor does not drop it a
    // second time.
    explicit IndexOf(IVemroAV* av) : index_(GetAvIndexByInterface(av)) {
        IVemroAV* found = nullptr;
        held_ = index_ >= 0 && _VemroAvInterfaceInnerGetReference(index_, &found) == 0;
        if (held_ && found != av) {
            _VemroAvInterfaceInnerDereference(index_);
            held_ = false;
        }
    }
    // A copy would drop the one reference twice.
    IndexOf(const IndexOf&) = delete;
    IndexOf& operator=(const IndexOf&) = delete;
    ~IndexOf() {
        if (held_) _VemroAvInterfaceInnerDereference(index_);
    }

    // To be tested before index() or withRequests: after a failed reference index_ may still hold
    // a number of 0 or more, though nothing keeps that entry.
    bool held() const { return held_; }
    int32_t index() const { return index_; }

    /// Reads or changes the entry's request callbacks under its lock.
    template <class Action>
    auto withRequests(Action action) const {
        // Needs a held index, as the entry is not tested for null. The action's result is returned
        // by value, so the adapters copy the callback out here and call it once the lock is let
        // go. An application that answers from inside its callback comes back through sendThrough,
        // which takes this same lock.
        VemroAVInterfaceNode* entry = referencedEntry(index_);
        const Lock lock(entry->lock);
        return action(entry->requests);
    }

private:
    int32_t index_;
    bool held_ = false;
};

/// The send function that the entry of a held index keeps, called with its connection.
template <class Pick, class... Arguments>
int32_t sendThrough(int32_t index, const char* name, Pick pick, Arguments... arguments) {
    // Holds the index until the send function has returned; when the reference cannot be had, its
    // error code goes to the caller unchanged.
    const CallRef av(index, name);
    if (av.result() != 0) return av.result();
    VemroAVInterfaceNode* entry = referencedEntry(index);
    // decltype does not evaluate the call, so this only makes a null pointer of the picked type,
    // declared outside the locked block to outlive it.
    auto send = decltype(pick(entry->requests)){};
    {
        const Lock lock(entry->lock);
        send = pick(entry->requests);
    }
    // The request adapters store the send functions when the connection asks, so an answer sent
    // before any such request can find null here.
    if (send == nullptr) return AV_ER_INVALID_ARG;
    return send(av.get(), arguments...);
}

// Statuses other than 200 and 400 go out without a statusMsg: a callback's 404 gives just the
// statusCode, and the content if there is one.
void sendStatus(int32_t index, int32_t status, OwnedJson content) {
    JsonMessage answer;
    answer.number("statusCode", status);
    if (status == kStatusOk) answer.text("statusMsg", "OK");
    if (status == kStatusBadRequest) answer.text("statusMsg", "Bad Request");
    if (content) answer.value("content", std::move(content));
    char* text = nullptr;
    uint32_t size = 0;
    if (answer.finish(&text, &size) != 0) {
        LOG_W("no memory for the answer of a JSON request");
        return;
    }
    // Frees the text on return, hence after the send below has used it.
    const Block<char> owned(text);
    avSendJsonResponseMediate(index, text);
}

/// A client's registration for push notifications, which the device's push module keeps.
int32_t registerForPush(const QOVAJsonObject* args) {
    PushInterface* push = getPushInterface();
    if (push == nullptr) {
        LOG_W("Device does not enable push notification\n");
        return kStatusBadRequest;
    }
    if (args == nullptr) {
        LOG_W("addPushNotificationService without args\n");
        return kStatusBadRequest;
    }
    // The push module's own code goes only to the log: the client gets 400 for every nonzero
    // result, as it does without a push module or without args.
    if (const int32_t appended = push->AppendNotification(push, args); appended != 0) {
        LOG_W("AppendNotification failed ret[%d]\n", appended);
        return kStatusBadRequest;
    }
    return kStatusOk;
}

}  // namespace

// Replaces the whole record, including send functions that earlier requests stored in it, so it
// belongs before the connection's first request and not between a request and its answer.
void pelx::av::keepRequestCallbacks(int32_t index, const AvIndexRequests& requests) {
    VemroAVInterfaceNode* entry = referencedEntry(index);
    if (entry == nullptr) return;
    const Lock lock(entry->lock);
    entry->requests = requests;
}

AvRequestCallbacks pelx::av::requestAdapters(const AvIndexRequests& requests) {
    AvRequestCallbacks adapters;
    if (requests.token_request_func != nullptr) adapters.token_request_callback = AvTokenRequestMediate;
    if (requests.token_delete_func != nullptr) adapters.token_delete_callback = AvTokenDeleteMediate;
    if (requests.identity_array_request_func != nullptr)
        adapters.identity_array_request_callback = AvIdentityArrayRequestMediate;
    if (requests.ability_request_func != nullptr) adapters.ability_request_callback = AvAbilityRequestMediate;
    if (requests.change_password_request_func != nullptr)
        adapters.change_password_request_callback = AvChangePasswordRequestMediate;
    // Set even when the application gave no JSON callback, because the adapter itself answers
    // malformed requests and push registrations.
    adapters.json_request_callback = AvJsonRequestMediate;
    return adapters;
}

// A missing index and a missing callback both give -1; otherwise the application's result is
// passed on as it is. `index` lives to the end of the function, so the reference also covers the
// time spent in the callback.
int32_t AvTokenRequestMediate(IVemroAV* av, const char* identity, const char* description, char* token,
                              uint32_t size) {
    const IndexOf index(av);
    if (!index.held()) return -1;
    const avTokenRequestFn callback =
        index.withRequests([](const AvIndexRequests& r) { return r.token_request_func; });
    if (callback == nullptr) return -1;
    return callback(index.index(), identity, description, token, size);
}

int32_t AvTokenDeleteMediate(IVemroAV* av, const char* identity) {
    const IndexOf index(av);
    if (!index.held()) return -1;
    const avTokenDeleteFn callback =
        index.withRequests([](const AvIndexRequests& r) { return r.token_delete_func; });
    if (callback == nullptr) return -1;
    return callback(index.index(), identity);
}

void AvIdentityArrayRequestMediate(IVemroAV* av, IVemroAvServSendIdentityArray send) {
    const IndexOf index(av);
    if (!index.held()) return;
    const avIdentityArrayRequestFn callback = index.withRequests([send](AvIndexRequests& r) {
        // Stored before the callback runs, since the application may answer from within it, and
        // avServSendIdentityArrayMediate looks the function up in the entry again.
        if (r.identity_array_request_func != nullptr) r.av_send_identity_array = send;
        return r.identity_array_request_func;
    });
    // The application gets the adapter rather than `send` itself, which expects the connection
    // where the application has only an index.
    if (callback != nullptr) callback(index.index(), avServSendIdentityArrayMediate);
}

void AvAbilityRequestMediate(IVemroAV* av, IVemroAvServerSendAbility send) {
    const IndexOf index(av);
    if (!index.held()) return;
    const avAbilityRequestFn callback = index.withRequests([send](AvIndexRequests& r) {
        r.send_ability = send;
        return r.ability_request_func;
    });
    if (callback != nullptr) callback(index.index(), avServSendAbilityMediate);
}

int32_t AvChangePasswordRequestMediate(IVemroAV* av, const char* account, const char* old_password,
                                       const char* new_password, const char* new_key) {
    const IndexOf index(av);
    if (!index.held()) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    const avChangePasswordRequestFn callback =
        index.withRequests([](const AvIndexRequests& r) { return r.change_password_request_func; });
    if (callback == nullptr) return AV_ER_REQUEST_NOT_HANDLED;
    // Any nonzero result counts as a refusal; the application's own value, say -5, does not reach
    // the connection.
    return callback(index.index(), account, old_password, new_password, new_key) == 0 ? 0
                                                                                      : AV_ER_WRONG_VIEWACC;
}

int32_t AvJsonRequestMediate(IVemroAV* av, const char* json_request, IVemroAvJsonSendResponse send_response) {
    const IndexOf index(av);
    if (!index.held()) return 0;
    const avRecvJSONCtrlRequestFn callback = index.withRequests([send_response](AvIndexRequests& r) {
        // Comes before the parsing, because every answer below, the one for a bad request
        // included, is sent through this stored function.
        r.send_json_response = send_response;
        return r.json_request_func;
    });
    // Owns the parsed tree until the function returns, so that `name` and `args` stay usable
    // throughout the callback.
    OwnedJson request;
    parseJson(json_request, request);
    QOVAJsonObject* func = nullptr;
    QOVAJsonObject* args = nullptr;
    const char* name = nullptr;
    if (request && QOVA_Json_Obj_Get_Sub_Obj(request.get(), "func", &func) == QOVA_JSON_ER_NoERROR &&
        func != nullptr) {
        // The result is not needed: without "args" the pointer stays null, which registerForPush
        // tests and the application's callback must expect.
        QOVA_Json_Obj_Get_Sub_Obj(request.get(), "args", &args);
        QOVA_Json_Obj_Get_String(func, &name);
    }
    // Reached when the text does not parse, when "func" is missing, and when no string can be read
    // from it.
    if (name == nullptr) {
        avSendJsonResponseMediate(index.index(), kAnswerBadRequest);
        return 0;
    }
    // Handled ahead of the callback test, so registration works without a JSON callback, and the
    // application's callback does not see it.
    if (std::strncmp(name, kPushRegistration, sizeof(kPushRegistration) - 1) == 0) {
        sendStatus(index.index(), registerForPush(args), {});
        return 0;
    }
    if (callback == nullptr) return AV_ER_NOT_SUPPORTED;
    QOVAJsonObject* response = nullptr;
    const int32_t status = callback(index.index(), name, args, &response);
    // Takes over the object that the callback left in `response`, so the application must not free
    // it; if it left null, the answer has no content.
    sendStatus(index.index(), status, OwnedJson(response));
    return 0;
}

int32_t avServSendIdentityArrayMediate(int32_t av_index, const AvIdentity* identities,
                                       uint32_t identity_count, int32_t status_code) {
    return sendThrough(
        av_index, nullptr, [](const AvIndexRequests& r) { return r.av_send_identity_array; }, identities,
        identity_count, status_code);
}

int32_t avServSendAbilityMediate(int32_t av_index, const uint8_t* ability, uint32_t ability_size) {
    return sendThrough(
        av_index, nullptr, [](const AvIndexRequests& r) { return r.send_ability; }, ability, ability_size);
}

// The answers made in this file come through here too, while IndexOf already holds the index. They
// take a second reference and the entry's lock, so they must not be sent from inside withRequests.
int32_t avSendJsonResponseMediate(int32_t av_index, const char* json) {
    return sendThrough(
        av_index, nullptr, [](const AvIndexRequests& r) { return r.send_json_response; }, json);
}
