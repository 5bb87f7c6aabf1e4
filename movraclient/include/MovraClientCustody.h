/*
 * Optional calls of newer alarm host client libraries, for keeping custody of
 * alarms: which host and which message a delivery is, and acknowledging messages
 * only once the program has them on disk. They are declared weak: with a library
 * that has only the eight calls of MovraClient.h each is a null pointer, and the
 * program checks before it calls.
 */
#ifndef MOVRA_CLIENT_MOVRACLIENTCUSTODY_H
#define MOVRA_CLIENT_MOVRACLIENTCUSTODY_H

#include "MovraClient.h"

#if defined(MOVRA_CLIENT_BUILDING)
#define MOVRA_CLIENT_OPTIONAL MOVRA_CLIENT_API
#else
#define MOVRA_CLIENT_OPTIONAL __attribute__((weak))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Inside the data callback: 1 with the host's id and the message's sequence number
 * when the link numbers its messages (the host sends again what was not
 * acknowledged), 0 otherwise. */
MOVRA_CLIENT_OPTIONAL int tarq_zavik_client_get_message_origin(unsigned long long *host, unsigned long long *seq);

/* Inside the data callback of a numbered message: 1 with the number of the link it
 * came on (counted from 1 in this process, a new one for every hello of a host) and
 * the number that host's hello on that link gave its next new message; 0 otherwise.
 * A next number not above what the program saw of that host before the link means
 * the host lost its numbering and starts afresh. */
MOVRA_CLIENT_OPTIONAL int tarq_zavik_client_get_message_link(unsigned long long *link, unsigned long long *next);

/* 1: a message is acknowledged to the host only through tarq_zavik_client_acknowledge;
 * 0, the default: once its callback has returned. Call it before connecting. */
MOVRA_CLIENT_OPTIONAL int tarq_zavik_client_set_ack_mode(int deferred);

/* Acknowledges every message of that host up to and including seq (any thread);
 * the host forgets them. Non-zero when the link to that host is up and the
 * acknowledgement was sent or queued. */
MOVRA_CLIENT_OPTIONAL int tarq_zavik_client_acknowledge(unsigned long long host, unsigned long long seq);

#ifdef __cplusplus
}
#endif

#endif
