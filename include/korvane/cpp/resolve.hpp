// Korvane for C++: the resolver of a manager's host name, with the system
// headers it needs (<netdb.h> and the socket headers on POSIX, <winsock2.h>
// and <ws2tcpip.h> on Windows, where it links ws2_32). korvane/korvane.hpp
// does not include it, so that a program that gives addresses only is built
// without them:
//
//   #include <korvane/cpp/resolve.hpp>
//   korvane::Session session(korvane::resolve_ipv4("manager.example"), admin_password);
#ifndef KORVANE_CPP_RESOLVE_HPP
#define KORVANE_CPP_RESOLVE_HPP

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <korvane/korvane.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvane {

namespace detail {

// The first IPv4 address of a manager given as a dotted address or a host
// name (check_manager's rules for the text).
inline bool resolve_ipv4(std::string_view manager, std::array<std::uint8_t, 4> &address, Outcome &outcome) {
    bool dotted = false;
    if (!check_manager(manager, address, dotted, outcome)) return false;
    if (dotted) return true;
    const std::string host(manager);
#if defined(_WIN32)
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return outcome.fail(API_ERR_ADDRESS_NOT_FOUND, ErrorSource::api, "resolving " + in_quotes(manager));
#endif
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    bool resolved = false;
    if (status == 0 && found != nullptr && found->ai_addr != nullptr) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, found->ai_addr, sizeof ipv4);
        static_assert(sizeof ipv4.sin_addr == 4, "an IPv4 address has 4 bytes");
        std::memcpy(address.data(), &ipv4.sin_addr, 4);
        resolved = true;
    }
    if (found != nullptr) ::freeaddrinfo(found);
#if defined(_WIN32)
    WSACleanup();
#endif
    if (resolved) return true;
    std::string context = "resolving ";
    context += in_quotes(manager);
#if !defined(_WIN32)
    if (status != 0) {
        context += " (";
        context += ::gai_strerror(status);
        context += ')';
    }
#endif
    return outcome.fail(API_ERR_ADDRESS_NOT_FOUND, ErrorSource::api, std::move(context));
}

}  // namespace detail

// The first IPv4 address of a manager, first octet first: a dotted address
// ("192.0.2.10") as it stands, or a host name through the system's resolver.
// A malformed address throws ArgumentError (ERR_INVALID_ARGUMENT); a name that
// does not resolve, Error with API_ERR_ADDRESS_NOT_FOUND. The korvane tool
// resolves its --manager the same way.
[[nodiscard]] inline std::array<std::uint8_t, 4> resolve_ipv4(std::string_view manager) {
    detail::Outcome outcome;
    std::array<std::uint8_t, 4> address{};
    if (!detail::resolve_ipv4(manager, address, outcome)) detail::raise(outcome);
    return address;
}

template <detail::error_out Code>
[[nodiscard]] std::array<std::uint8_t, 4> resolve_ipv4(std::string_view manager, Code &ec) {
    detail::Outcome outcome;
    std::array<std::uint8_t, 4> address{};
    detail::resolve_ipv4(manager, address, outcome);
    detail::report(outcome, ec);
    return address;
}

}  // namespace korvane

#endif  // KORVANE_CPP_RESOLVE_HPP
