/* What this application's user-space stack is: the host end of device tunnels, speaking IPv6,
   TCP and ICMPv6 only, driven by the raw API under one lock of ours (port.cpp) with no OS layer.
   The same options on Linux and on Windows. */
#ifndef QL_LWIPOPTS_H
#define QL_LWIPOPTS_H

/* No OS layer: our own lock guards every call, our own thread runs the timers. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

/* IPv6, TCP and ICMPv6 (echo, errors) and nothing else a device's packets could reach. */
#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_ICMP6 1
#define LWIP_UDP 0
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_SINGLE_NETIF 0
/* No fragments either way: TCP segments fit the tunnel's MTU (the MSS is derived from it), and
   the inbound filter passes only TCP or ICMPv6 right after the fixed header. */
#define LWIP_IPV6_FRAG 0
#define LWIP_IPV6_REASS 0

/* Every buffer from the C library: the sanitizers and valgrind then see a read past a packet,
   which lwIP's own pools would hide. Per-connection limits below bound what a peer can make us hold. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#define MEM_ALIGNMENT 8

/* TCP: 1 MiB windows each way with window scaling. The MSS sent and used is the interface's
   MTU less 60 bytes of headers, up to this cap. */
#define TCP_MSS 16324
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
/* Enough segments for a full send buffer at the least MSS (1220 bytes, on a 1280-byte link). */
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + 1219) / 1220)
/* Read only by the socket layer, which this stack has not. */
#define TCP_SNDLOWAT 1
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 1024
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_TCP_SACK_OUT 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

/* Calls from a thread that does not hold the lock are a fault of ours: caught, not raced. */
#ifdef __cplusplus
extern "C" {
#endif
void ql_lwip_assert_core_locked(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() ql_lwip_assert_core_locked()

#endif
