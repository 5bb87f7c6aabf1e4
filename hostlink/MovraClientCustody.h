/*
 * Optional calls of newer alarm host client libraries, for keeping custody of
 * alarms: which host and which message a delivery is, and acknowledging messages
 * only once the program has them on disk. They are declared weak: with a library
 * that has only the eight calls of MovraClient.h each is a null pointer, and the
 * program checks before it calls.
 */
#ifndef MOVRA_HOSTLINK_MOVRACLIENTCUSTODY_H
#define MOVRA_HOSTLINK_MOVRACLIENTCUSTODY_H

#include "hostlink/MovraClient.h"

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
