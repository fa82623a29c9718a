// One reliable stream from its create to its end, as its peer and its application drive it: each message of
// the input is a datagram of the peer (behind the scrambler, through the core's session data), or a call of
// the application (write, read, flush, destroy, abort, exit), or a step of time. The stream's two
// threads run as they do in an application; each datagram is dispatched before the next message is taken.
#include <cstring>
#include <string>

#include "stream_peer.h"

namespace {

using namespace fuzz;
using namespace fuzz::stream;

enum Action : uint8_t {
    kDatagram,  ///< the bytes as they are, one datagram of the peer
    kMessage,   ///< a header and a body, with the magic, the body's size and the stream's index written in
    kData,      ///< the next DATA of the peer; with kFlag, one identifier goes missing first
    kWrite,
    kRead,     ///< as much as the first byte says, in 16-byte steps
    kFlush,    ///< and the status
    kLimit,    ///< the send buffer's limit from four bytes; never the default, whose writes wait
    kClock,    ///< time forward by a 16-bit count of milliseconds; with kFlag, a send cycle too
    kDestroy,  ///< on a thread of its own, since it waits for the peer's answer
    kAbort,
    kExit,
    kActions
};
/// kMessage: the index stays as given. kData: a gap. kClock: waits out a send cycle.
constexpr uint8_t kFlag = 0x80;

constexpr uint8_t kChannel = 0;
constexpr int32_t kCreateMs = 5000;
/// No limit: the default would make a write wait for the peer.
constexpr int32_t kSendLimit = 0;
/// A window that a few writes outgrow, so that acknowledgements let out packets that never went.
constexpr char kInitialWindow[] = "16";
constexpr char kLeastWindow[] = "4";
constexpr auto kSendCycle = std::chrono::milliseconds(25);

const Wiring kClient{CHARA_PELX_CLIENT, pelx::kPathP2P, {0x61727374, 0x75767778, RANDOM_ID_64_BYTES}, 0x0B01};

/// What the application reads must be what the peer sent, in its order: the payloads of kData while no other
/// message of the input carries data. Past a gap that nothing fills, nothing more may come out.
class Delivery {
public:
    void sent(pelx::Bytes payload, bool afterGap) {
        gapped_ = gapped_ || afterGap;
        if (!gapped_) expected_.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    }
    /// A datagram of the input that may carry data of its own.
    void mixed(pelx::Bytes datagram) {
        const size_t type = offsetof(RDTPacketHead_t, MsgType);
        if (datagram.size() <= type || datagram[type] == RDT_MSG_DATA ||
            datagram[type] == RDT_MSG_URGENT_DATA)
            tracked_ = false;
    }
    void read(const char* bytes, int32_t size) {
        if (size <= 0) return;
        delivered_.append(bytes, static_cast<size_t>(size));
        if (tracked_ && expected_.compare(0, delivered_.size(), delivered_) != 0) std::abort();
    }

private:
    std::string expected_;
    std::string delivered_;
    bool gapped_ = false;
    bool tracked_ = true;
};

/// The application's side: the create on its own thread, then calls on the fuzzing thread.
class Application {
public:
    Application(StreamPeer& peer, Delivery& delivery) : peer_(peer), delivery_(delivery) {
        creator_ = std::thread([this] {
            id_ = RDT_Create(peer_.sid(), kCreateMs, peer_.channel());
            created_ = true;
        });
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    ~Application() {
        peer_.settle();
        if (!created_) RDT_Create_Exit(peer_.sid(), peer_.channel());
        creator_.join();
        if (id_ >= 0) {
            // A destroy waits for the peer's end; the peer's QUIT gives it.
            peer_.send(datagram(RDT_MSG_QUIT, pelx::rdt::kFirstId, peer_.ownIndex()));
            if (destroyer_.joinable()) {
                if (!waitUntil([&] { return destroyed_.load(); }, std::chrono::seconds(20))) std::abort();
                destroyer_.join();
            } else {
                RDT_Abort(id_);
            }
        }
    }

    /// After each message: a create that the peer has answered returns before anything else happens.
    void follow(int32_t streamId) {
        if (created_ || streamId < 0) return;
        bool answered = false;
        {
            const pelx::Lock lock(pelx::rdt::globalLock());
            const pelx::rdt::Stream* stream = gRDTInfo[streamId].stream;
            answered = stream != nullptr && stream->bRecvHeartBit != 0 && stream->bWdtHeartBitAck != 0;
        }
        if (answered && !waitUntil([&] { return created_.load(); })) std::abort();
        if (created_ && id_ >= 0) RDT_Set_Max_SendBuffer_Size(id_, kSendLimit);
    }

    void act(Action action, uint8_t selector, pelx::Bytes bytes) {
        if (!created_ || id_ < 0) return;
        const auto* data = reinterpret_cast<const char*>(bytes.data());
        const auto size = static_cast<int32_t>(bytes.size());
        switch (action) {
            case kWrite:
                RDT_Write(id_, data, size);
                break;
            case kRead: {
                char buffer[4096];
                const int32_t wanted = bytes.empty() ? 1 : bytes[0] * 16 + 1;
                delivery_.read(buffer, RDT_Read(id_, buffer, std::min<int32_t>(wanted, sizeof buffer), 0));
                break;
            }
            case kFlush: {
                RDT_Flush(id_);
                st_RDT_Status status{};
                RDT_Status_Check(id_, &status);
                break;
            }
            case kLimit: {
                pelx::ByteReader reader(bytes);
                const auto limit = reader.readPadded<int32_t>();
                RDT_Set_Max_SendBuffer_Size(id_, limit < 0 ? 0 : limit);
                break;
            }
            case kClock: {
                pelx::ByteReader reader(bytes);
                shiftClock(std::chrono::milliseconds(reader.readPadded<uint16_t>()));
                if ((selector & kFlag) != 0) std::this_thread::sleep_for(kSendCycle);
                break;
            }
            case kDestroy:
                if (!destroyer_.joinable()) {
                    destroyer_ = std::thread([this] {
                        RDT_Destroy(id_);
                        destroyed_ = true;
                    });
                }
                break;
            case kAbort:
                RDT_Abort(id_);
                break;
            case kExit:
                RDT_Create_Exit(peer_.sid(), peer_.channel());
                break;
            default:
                break;
        }
    }

private:
    StreamPeer& peer_;
    Delivery& delivery_;
    std::thread creator_;
    std::atomic<bool> created_{false};
    std::atomic<int32_t> id_{-1};
    std::thread destroyer_;
    std::atomic<bool> destroyed_{false};
};

/// kMessage: the header as the input has it, mended so that the stream takes it.
std::vector<uint8_t> mended(const StreamPeer& peer, uint8_t selector, pelx::Bytes bytes) {
    pelx::ByteReader reader(bytes);
    auto head = reader.readPadded<RDTPacketHead_t>();
    const pelx::Bytes body = bytes.subspan(std::min(bytes.size(), pelx::rdt::kHeaderBytes));
    if ((selector & kFlag) == 0)
        head.Reserved = head.MsgType == RDT_MSG_HEARTBIT ? StreamPeer::kPeerIndex : peer.ownIndex();
    std::vector<uint8_t> out = datagram(head.MsgType, head.ID, head.Reserved, body);
    // The revision and the count of sends as the input has them.
    out[offsetof(RDTPacketHead_t, RevVersion)] = head.RevVersion;
    out[offsetof(RDTPacketHead_t, send)] = head.send;
    return out;
}

// --- Seeds

const std::vector<uint8_t> kNothing;

std::vector<uint8_t> header(uint8_t type, U64 id = pelx::rdt::kFirstId, uint8_t revision = 5) {
    const RDTPacketHead_t head{0, type, revision, 0, id, 1, 0, 0};
    return joined(pelx::bytesOf(head));
}

std::vector<uint8_t> sack(U64 last, U64 start, U64 end, uint32_t count = 1) {
    RDT_PACKET_SACK2_t body{};
    body.nCount = count;
    std::memcpy(&body.SACK2[0], &start, sizeof start);
    std::memcpy(&body.SACK2[2], &end, sizeof end);
    return joined(header(RDT_MSG_DATA_SACK2, last), pelx::bytesOf(body));
}

std::vector<uint8_t> text(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> count(uint32_t value) {
    return joined(pelx::bytesOf(value));
}

InputWriter greeted() {
    InputWriter input;
    input.add(kMessage, header(RDT_MSG_HEARTBIT)).add(kMessage, header(RDT_MSG_HEARTBIT_ACK));
    return input;
}

std::vector<Seed> seeds() {
    const std::vector<uint8_t> block(3000, 'x');
    return {
        {"data", greeted()
                     .add(kData, text("hello"))
                     .add(kData | kFlag, text("after a gap"))
                     .add(kRead, kNothing)
                     .add(kData, kNothing)
                     .add(kData, text("world"))
                     .add(kRead, text("\x10"))
                     .bytes()},
        {"old-peer", InputWriter()
                         .add(kMessage, header(RDT_MSG_HEARTBIT, {0, 0}, 4))
                         .add(kMessage, header(RDT_MSG_HEARTBIT_ACK))
                         .add(kData, text("one ack each"))
                         .add(kWrite, block)
                         .add(kMessage, header(RDT_MSG_DATA_ACK, {1, 0}))
                         .add(kMessage, joined(header(RDT_MSG_URGENT_DATA, {3, 0}), text("urgent")))
                         .bytes()},
        {"acks", greeted()
                     .add(kWrite, block)
                     .add(kWrite, block)
                     .add(kMessage, header(RDT_MSG_DATA_ACK2, {0, 0}))
                     .add(kMessage, sack({0, 0}, {2, 0}, {3, 0}))
                     .add(kMessage, header(RDT_MSG_DATA_ACK, {1, 0}))
                     .add(kClock | kFlag, count(600))
                     .add(kFlush, kNothing)
                     .bytes()},
        {"end", greeted()
                    .add(kData, text("last words"))
                    .add(kMessage, header(RDT_MSG_FIN, pelx::rdt::kFinId))
                    .add(kRead, text("\x01"))
                    .add(kRead, kNothing)
                    .bytes()},
        {"destroy", greeted()
                        .add(kWrite, text("bye"))
                        .add(kDestroy, kNothing)
                        .add(kMessage, header(RDT_MSG_DATA_ACK2, {0, 0}))
                        .add(kMessage, header(RDT_MSG_FIN_ACK, pelx::rdt::kFinId))
                        .add(kMessage, header(RDT_MSG_FIN, pelx::rdt::kFinId))
                        .bytes()},
        {"abort", greeted()
                      .add(kLimit, count(100))
                      .add(kWrite, block)
                      .add(kMessage, header(RDT_MSG_ABORT))
                      .add(kWrite, text("refused"))
                      .add(kAbort, kNothing)
                      .bytes()},
        {"exit", InputWriter()
                     .add(kMessage, header(RDT_MSG_HEARTBIT))
                     .add(kMessage, header(RDT_MSG_NEED_DTLS))
                     .add(kMessage, header(RDT_MSG_EXIT))
                     .bytes()},
        {"raw", InputWriter().add(kDatagram, text("\x5a\x97\xc2\xf1\x01\x05")).add(kExit, kNothing).bytes()},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    // Before any thread of the library reads the environment.
    setenv("RDT_INITIAL_CWND_SIZE", kInitialWindow, 1);
    setenv("RDT_MIN_CWND_SIZE", kLeastWindow, 1);
    startCore();
    if (RDT_Initialize() < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StreamPeer peer(kClient, kChannel);
    Delivery delivery;
    Application application(peer, delivery);
    const int32_t streamId = peer.awaitStream();
    if (streamId < 0) std::abort();
    Messages messages(data, size);
    Message message;
    while (messages.next(message)) {
        const auto action = static_cast<Action>((message.selector & ~kFlag) % kActions);
        switch (action) {
            case kDatagram:
                delivery.mixed(message.bytes);
                peer.send(message.bytes);
                break;
            case kMessage: {
                const std::vector<uint8_t> datagram = mended(peer, message.selector, message.bytes);
                delivery.mixed(datagram);
                peer.send(datagram);
                break;
            }
            case kData: {
                const bool gap = (message.selector & kFlag) != 0;
                if (gap) peer.skipData();
                const pelx::Bytes payload = message.bytes.first(std::min<size_t>(message.bytes.size(), 1280));
                delivery.sent(payload, gap);
                peer.sendData(payload);
                break;
            }
            default:
                application.act(action, message.selector, message.bytes);
                break;
        }
        peer.settle();
        application.follow(streamId);
    }
    return 0;
}
