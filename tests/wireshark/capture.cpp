// Captures written as hex dumps of IPv4/TCP packets and read back through
// text2pcap and tshark with the dissector.
#include "capture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace capture {

namespace {

constexpr uint32_t MANAGER_IP = 0x7F000001;  // 127.0.0.1
constexpr uint8_t TCP_PROTOCOL = 6;
constexpr uint8_t PUSH_ACK = 0x18;
constexpr size_t IP_HEADER = 20;
constexpr size_t TCP_HEADER = 20;
// Nine minutes for one tool. Run applies it to each run separately, so a Dissect call that starts
// both tools can wait up to twice as long.
constexpr std::chrono::milliseconds TOOL_LIMIT{540000};

// Writes the low 16 bits of value in network order: 0x1234 becomes 12 34. Nothing grows here, so
// out must already reach past at + 1.
void Put16(Bytes &out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

// Two Put16 calls, high half first, so 0x7F000001 is written as 7F 00 00 01.
void Put32(Bytes &out, size_t at, uint32_t value) {
    Put16(out, at, value >> 16);
    Put16(out, at + 2, value & 0xFFFF);
}

// Adds big-endian 16-bit words without folding, so one call's result can start the next, as Packet
// does with the pseudo header. Every part but the last must have an even length to keep the words
// aligned. An odd last byte counts as the high half of a word padded with zero.
uint32_t Sum(const uint8_t *bytes, size_t length, uint32_t sum) {
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    }
    if (length % 2 != 0) {
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    }
    return sum;
}

// Ones' complement checksum of a sum. It has to loop because a fold can carry again: 0x1FFFF
// becomes 0x10000, then 1, and the result is 0xFFFE.
uint16_t Fold(uint32_t sum) {
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// A file that cannot be opened reads as "", so a tool that left no output gives no rows and no
// messages.
std::string ReadAll(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps empty parts, since Dissect finds a field by its position: "a", separator, separator, "b"
// gives three parts. Empty text gives one empty part, not none.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Runs a tool to its end; true when it exited with 0.
bool Run(const std::vector<std::string> &argv, const std::filesystem::path &output,
         const std::filesystem::path &errors) {
    test_process::Launch launch;
    launch.argv = argv;
    launch.input = test_process::Stream::Null();
    launch.output = test_process::Stream::File(output.string());
    launch.error = test_process::Stream::File(errors.string());
    test_process::Process tool(launch);
    if (!tool.started()) {
        return false;
    }
    int status = 0;
    // A tool still running at the limit is killed and counts as failed, the same as one that exits
    // with another code than 0.
    if (!tool.WaitFor(TOOL_LIMIT, &status)) {
        tool.Kill();
        return false;
    }
    return test_process::Process::ExitCode(status) == 0;
}

}  // namespace

const std::vector<std::string> BASE_FIELDS = {"frame.number", "_ws.lua.error", "_ws.malformed", "korvane.direction",
                                              "_ws.col.Info"};

void Connection::Send(Way way, const Bytes &bytes, size_t segment) {
    const bool toManager = way == Way::ToManager;
    // seq is a reference, so its advance lasts into the next Send of this way. ack is a copy of
    // the other way's next number, which cannot change during this call.
    uint32_t &seq = toManager ? toManagerSeq_ : fromManagerSeq_;
    const uint32_t ack = toManager ? fromManagerSeq_ : toManagerSeq_;
    // 3000 bytes at the default segment travel as 1400, 1400 and 200. Empty bytes make no packet.
    // The segment is the loop's step, so it must be at least 1.
    for (size_t at = 0; at < bytes.size(); at += segment) {
        const size_t length = std::min(segment, bytes.size() - at);
        if (toManager) {
            capture_->Packet(client_, port_, MANAGER_IP, MANAGER_PORT, seq, ack, bytes.data() + at, length);
        } else {
            capture_->Packet(MANAGER_IP, MANAGER_PORT, client_, port_, seq, ack, bytes.data() + at, length);
        }
        seq += static_cast<uint32_t>(length);
    }
}

Connection Capture::Open() {
    // Client addresses 127.1.0.0 upwards, 40000 ports on each.
    const uint32_t n = connections_++;
    return Connection(this, 0x7F010000 + n / 40000, static_cast<uint16_t>(20000 + n % 40000));
}

void Capture::Packet(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                     uint32_t seq, uint32_t ack, const uint8_t *payload, size_t length) {
    // The zero fill matters: both checksum fields must be 0 while their sums are taken, and header
    // fields not set below stay 0.
    Bytes packet(IP_HEADER + TCP_HEADER + length, 0);
    packet[0] = 0x45;
    // The length field has 16 bits and counts both headers, so a payload can have at most 65495
    // bytes.
    Put16(packet, 2, static_cast<uint32_t>(packet.size()));
    Put16(packet, 4, static_cast<uint32_t>(packets_ & 0xFFFF));
    packet[6] = 0x40;  // don't fragment
    packet[8] = 64;
    packet[9] = TCP_PROTOCOL;
    Put32(packet, 12, source);
    Put32(packet, 16, destination);
    // Taken after the other IP header fields are in place; a field changed after this line would
    // make the checksum wrong.
    Put16(packet, 10, Fold(Sum(packet.data(), IP_HEADER, 0)));
    uint8_t *tcp = packet.data() + IP_HEADER;
    Put16(packet, IP_HEADER, sourcePort);
    Put16(packet, IP_HEADER + 2, destinationPort);
    Put32(packet, IP_HEADER + 4, seq);
    Put32(packet, IP_HEADER + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = PUSH_ACK;
    Put16(packet, IP_HEADER + 14, 65535);
    std::copy(payload, payload + length, packet.begin() + IP_HEADER + TCP_HEADER);
    // The TCP checksum also covers this pseudo header of addresses, protocol and TCP length. It is
    // summed but not put into the packet.
    Bytes pseudo(12, 0);
    Put32(pseudo, 0, source);
    Put32(pseudo, 4, destination);
    pseudo[9] = TCP_PROTOCOL;
    Put16(pseudo, 10, static_cast<uint32_t>(TCP_HEADER + length));
    // Must follow the copy of the payload, which the sum includes.
    Put16(packet, IP_HEADER + 16, Fold(Sum(tcp, TCP_HEADER + length, Sum(pseudo.data(), pseudo.size(), 0))));

    static const char HEX[] = "0123456789abcdef";
    for (size_t line = 0; line < packet.size(); line += 16) {
        char offset[24];
        std::snprintf(offset, sizeof offset, "%06zx", line);
        dump_ += offset;
        for (size_t i = line; i < packet.size() && i < line + 16; ++i) {
            dump_ += ' ';
            dump_ += HEX[packet[i] >> 4];
            dump_ += HEX[packet[i] & 0xF];
        }
        dump_ += '\n';
    }
    ++packets_;
}

// Dissect enters each asked field in values, with an empty list when the packet lacks it, so
// finding the key alone proves nothing.
bool Row::Has(const std::string &field) const {
    const auto found = values.find(field);
    return found != values.end() && !found->second.empty();
}

std::string Row::Joined(const std::string &field) const {
    const auto found = values.find(field);
    std::string joined;
    if (found == values.end()) {
        return joined;
    }
    for (const std::string &value : found->second) {
        joined += (joined.empty() ? "" : "|") + value;
    }
    return joined;
}

Reading Dissect(const Capture &capture, const std::vector<std::string> &extra, const Options &options) {
    Reading reading;
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real
    // folder name afterwards.
    std::string folderTemplate = (std::filesystem::temp_directory_path() / "korvane-wireshark-XXXXXX").string();
    if (mkdtemp(folderTemplate.data()) == nullptr) {
        reading.diagnostics = "no temporary folder";
        return reading;
    }
    const std::filesystem::path folder(folderTemplate);
    const auto dump = folder / "capture.txt";
    const auto pcap = folder / "capture.pcap";
    const auto fields = folder / "fields.tsv";
    const auto errors = folder / "errors.txt";
    {
        // The inner scope closes the stream, so the whole dump is on disk before text2pcap opens
        // it.
        std::ofstream out(dump, std::ios::binary);
        out << capture.dump();
    }
    // The order of names is the order of the output columns; the loop over the cells below relies
    // on it.
    std::vector<std::string> names = BASE_FIELDS;
    names.insert(names.end(), extra.begin(), extra.end());
    // Asks for each occurrence of a field, joined by the byte 0x1F. An Info line can contain
    // commas, so a comma could not separate values reliably.
    std::vector<std::string> tshark = {
        KORVANE_TSHARK, "-n",
        "-r",           pcap.string(),
        "-X",           std::string("lua_script:") + KORVANE_DISSECTOR,
        "-o",           std::string("tcp.desegment_tcp_streams:") + (options.reassemble ? "TRUE" : "FALSE"),
        "-o",           std::string("tcp.relative_sequence_numbers:") + (options.relative ? "TRUE" : "FALSE"),
        "-o",           std::string("tcp.analyze_sequence_numbers:") + (options.analyze ? "TRUE" : "FALSE"),
        "-T",           "fields",
        "-E",           "separator=/t",
        "-E",           "occurrence=a",
        "-E",           "aggregator=\x1f"};
    for (const std::string &name : names) {
        tshark.push_back("-e");
        tshark.push_back(name);
    }
    const bool made = Run({KORVANE_TEXT2PCAP, "-q", "-l", "101", dump.string(), pcap.string()}, folder / "text2pcap.out",
                          errors);
    // tshark runs only when text2pcap made the file.
    reading.ran = made && Run(tshark, fields, errors);
    const std::string messages = ReadAll(errors);
    // tshark reports a script that fails to load on its error stream and
    // goes on without it.
    if (messages.find("Lua") != std::string::npos || messages.find("lua") != std::string::npos) {
        reading.ran = false;
    }
    reading.diagnostics = messages;
    std::istringstream lines(ReadAll(fields));
    std::string line;
    while (std::getline(lines, line)) {
        Row row;
        const std::vector<std::string> cells = Split(line, '\t');
        for (size_t i = 0; i < names.size(); ++i) {
            // Creates the entry even when the cell is empty or the line has fewer cells than
            // names.
            std::vector<std::string> &values = row.values[names[i]];
            if (i < cells.size() && !cells[i].empty()) {
                values = Split(cells[i], '\x1f');
            }
        }
        reading.rows.push_back(std::move(row));
    }
    // Catches packets lost on the way and an output line broken in two, either of which would
    // shift rows against packets. A failure found earlier keeps its own diagnostics.
    if (reading.ran && reading.rows.size() != capture.packets()) {
        reading.ran = false;
        reading.diagnostics += "\ntshark read " + std::to_string(reading.rows.size()) + " packets of " +
                               std::to_string(capture.packets());
    }
    // KORVANE_WIRESHARK_KEEP set: the folder stays, for reading the capture by hand.
    if (std::getenv("KORVANE_WIRESHARK_KEEP") == nullptr) {
        // With an error code remove_all reports a failed removal there instead of throwing, so
        // cleaning up cannot fail a test.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else {
        std::fprintf(stderr, "capture kept in %s\n", folder.c_str());
    }
    return reading;
}

}  // namespace capture
