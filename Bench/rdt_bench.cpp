#include "rdt_bench.h"

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "networks.h"
#include "scope.h"
#include "streams.h"

namespace bench {
namespace {

constexpr int kRounds = 3;
/// The receiver counts what arrives in this long from the first byte on.
constexpr auto kMeasureTime = 3s;
constexpr auto kFirstByteWait = 20s;
constexpr auto kEchoTime = 1s;
constexpr size_t kWriteBytes = 65536;
constexpr size_t kEchoBytes = 32;
/// A peer that carries less than this share of plain UDP on the same link in the same run has stalled: no
/// reliable stream does so little where nothing is lost.
constexpr double kLeastShareOfUdp = 0.01;
/// ENet's window, not the loss, bounds it over this round trip, so loss takes little of its figure without
/// loss in the same run; a stalled ENet would pass any goal of a ratio to it.
constexpr double kLeastShareUnderLoss = 0.1;

/// The sender writes on every stream until the receiver has measured; the receiver answers MB/s. A stream
/// that gives up before then is a failure, not a slow figure. The sides meet once more before either closes,
/// since a stream that the receiver has closed gives up too.
double bulk(const Side& side, Streams& streams) {
    if (side.isDevice) {
        std::atomic<bool> stopping{false};
        std::atomic<bool> gaveUp{false};
        std::vector<std::thread> writers;
        const pelx::ScopeExit joinWriters([&] {
            stopping = true;
            for (auto& stream : streams) stream->stop();
            for (auto& writer : writers) writer.join();
        });
        for (auto& stream : streams) {
            writers.emplace_back([&] {
                const std::vector<char> bytes(kWriteBytes, 'b');
                while (stream->send(bytes)) {
                }
                if (!stopping) gaveUp = true;
            });
        }
        side.meet();
        require(!gaveUp, "sending for as long as the receiver measured");
        side.meet();
        return 0;
    }
    std::atomic<size_t> bytes{0};
    std::atomic<bool> started{false};
    std::atomic<Clock::rep> first{0};
    std::atomic<bool> measuring{true};
    std::vector<std::thread> readers;
    const pelx::ScopeExit joinReaders([&] {
        measuring = false;
        for (auto& reader : readers) reader.join();
    });
    for (auto& stream : streams) {
        readers.emplace_back([&] {
            std::vector<char> buffer(kWriteBytes);
            while (measuring) {
                const size_t size = stream->receive(buffer, started ? 100ms : kFirstByteWait);
                if (size == 0 && !started) return;
                if (!started.exchange(true)) first = Clock::now().time_since_epoch().count();
                bytes += size;
            }
        });
    }
    for (const auto end = Clock::now() + kFirstByteWait; !started && Clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    require(started, "receiving the first bytes");
    std::this_thread::sleep_until(Clock::time_point(Clock::duration(first.load())) + kMeasureTime);
    const size_t counted = bytes;
    side.meet();
    side.meet();
    return static_cast<double>(counted) / 1e6 / secondsOf(kMeasureTime);
}

/// The client's median round trip of a small write and a flush, in microseconds; the device echoes.
double echo(const Side& side, Streams& streams) {
    ByteStream& stream = *streams.front();
    std::array<char, kEchoBytes> message{};
    const auto receiveWhole = [&](std::chrono::milliseconds wait) {
        size_t got = 0;
        while (got < message.size()) {
            const size_t size = stream.receive(std::span(message).subspan(got), wait);
            if (size == 0) return false;
            got += size;
        }
        return true;
    };
    if (side.isDevice) {
        while (receiveWhole(300ms)) {
            stream.send(message);
            stream.flush();
        }
        side.meet();
        return 0;
    }
    std::vector<double> trips;
    for (const auto end = Clock::now() + kEchoTime; Clock::now() < end;) {
        const auto sent = Clock::now();
        stream.send(message);
        stream.flush();
        require(receiveWhole(2s), "receiving the echo");
        trips.push_back(1e6 * secondsOf(Clock::now() - sent));
    }
    side.meet();
    return median(trips);
}

using Part = double (*)(const Side& side, Streams& streams);

/// Medians of `rounds` measurements, each in two fresh processes, by turns with the peer.
Medians compareOver(const std::optional<lab::Impairment>& link, OpenStreams ours, OpenStreams peer,
                    Part part) {
    lab::Lan lan;
    const lab::Host device = lan.addHost();
    const lab::Host client = link ? lan.addHost({.link = link}) : lan.addHost();
    const auto over = [&](OpenStreams open) {
        return measure(device, client, [&](const Side& side) {
            Streams streams = open(side);
            return part(side, streams);
        });
    };
    return compare(
        kRounds, [&] { return over(ours); }, [&] { return over(peer); });
}

lab::Impairment roundTrip40ms(double loss) {
    return {.loss = loss, .delay = 20ms};
}

}  // namespace

std::vector<Figure> rdtDirect() {
    const Medians udp = compareOver({}, openRdt, openUdpDatagrams, bulk);
    const Medians srt = compareOver({}, openRdt, openSrtFile, bulk);
    return {
        {"Bulk on a direct link", "MB/s", "plain UDP", udp, {Goal::kRatioAtLeast, 0.6}},
        {"Bulk on a direct link",
         "MB/s",
         "SRT file",
         srt,
         {Goal::kRatioAtLeast, 1},
         kLeastShareOfUdp * udp.peer},
    };
}

std::vector<Figure> rdtLossy() {
    std::vector<Figure> figures;
    double enetWithoutLoss = 0;
    for (const double loss : {0.0, 0.01, 0.05}) {
        const std::string what =
            "Bulk, 40 ms round trip, " + std::to_string(static_cast<int>(loss * 100)) + "% loss";
        const lab::Impairment link = roundTrip40ms(loss);
        const Medians enet = compareOver(link, openRdt, openEnet, bulk);
        if (loss == 0) enetWithoutLoss = enet.peer;
        const Goal enetGoal = loss > 0 ? Goal{Goal::kRatioAtLeast, 5} : Goal{Goal::kReportOnly, 0};
        const double enetFloor = loss > 0 ? kLeastShareUnderLoss * enetWithoutLoss : 0;
        figures.push_back({what, "MB/s", "ENet", enet, enetGoal, enetFloor});
        figures.push_back({what,
                           "MB/s",
                           "TCP cubic",
                           compareOver(link, openRdt, openTcpCubic, bulk),
                           {Goal::kReportOnly, 0}});
        figures.push_back(
            {what, "MB/s", "TCP BBR", compareOver(link, openRdt, openTcpBbr, bulk), {Goal::kReportOnly, 0}});
        figures.push_back({what,
                           "MB/s",
                           "SRT file",
                           compareOver(link, openRdt, openSrtFile, bulk),
                           {Goal::kReportOnly, 0}});
    }
    return figures;
}

std::vector<Figure> rdtEcho() {
    return {{"Echo of 32 bytes written and flushed",
             "us",
             "plain UDP",
             compareOver({}, openRdt, openUdpDatagrams, echo),
             {Goal::kRatioAtMost, 10}}};
}

std::vector<Figure> rdtStreams() {
    return {{"Eight streams of a session together",
             "MB/s",
             "one stream",
             compareOver({}, openEightRdt, openRdt, bulk),
             {Goal::kRatioAtLeast, 1}}};
}

double streamBulk(const Side& side, Streams& streams) {
    return bulk(side, streams);
}

double streamEcho(const Side& side, Streams& streams) {
    return echo(side, streams);
}

}  // namespace bench
