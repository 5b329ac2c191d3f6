// Captures for the dissector's tests: TCP connections to the manager's
// port on loopback addresses, written as a hex dump of IPv4 packets that
// text2pcap turns into a pcap file, and tshark's reading of that file with
// the dissector, one row of fields per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/frames.h"

namespace capture {

using frames::Bytes;

enum class Way { ToManager, FromManager };

class Capture;

// One TCP connection of a capture: a client address and port against the
// manager's 127.0.0.1, port 9734, with a sequence number for each way.
class Connection {
public:
    // Sends bytes one way, in segments of at most segment bytes each.
    void Send(Way way, const Bytes &bytes, size_t segment = 1400);

private:
    friend class Capture;
    Connection(Capture *capture, uint32_t client, uint16_t port) : capture_(capture), client_(client), port_(port) {}
    Capture *capture_;
    uint32_t client_;
    uint16_t port_;
    uint32_t toManagerSeq_ = 1000;
    uint32_t fromManagerSeq_ = 700000;
};

class Capture {
public:
    // A new connection from a client address and port of its own.
    Connection Open();
    size_t packets() const { return packets_; }
    // The hex dump, in the form text2pcap reads (raw IPv4, link type 101).
    const std::string &dump() const { return dump_; }

private:
    friend class Connection;
    void Packet(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort, uint32_t seq,
                uint32_t ack, const uint8_t *payload, size_t length);
    std::string dump_;
    size_t packets_ = 0;
    uint32_t connections_ = 0;
};

// One packet as tshark shows it: each asked field's values, in order.
struct Row {
    std::map<std::string, std::vector<std::string>> values;
    bool Has(const std::string &field) const;
    // The values of field joined with '|', "" when it has none.
    std::string Joined(const std::string &field) const;
};

struct Reading {
    bool ran = false;        // text2pcap and tshark both ran and exited with 0
    std::string diagnostics; // what went wrong, with tshark's messages
    std::vector<Row> rows;   // one per packet, in capture order
};

struct Options {
    bool reassemble = true;  // tshark's TCP reassembly (tcp.desegment_tcp_streams)
    bool relative = true;    // relative sequence numbers (tcp.relative_sequence_numbers)
    bool analyze = true;     // sequence number analysis (tcp.analyze_sequence_numbers)
};

// The fields every reading asks for, besides those a test names.
extern const std::vector<std::string> BASE_FIELDS;

// Writes the capture into a folder of its own, dissects it with the
// dissector and reads fields (BASE_FIELDS and extra) of every packet.
Reading Dissect(const Capture &capture, const std::vector<std::string> &extra, const Options &options = {});

}  // namespace capture
