/*
 * Alarm host client library: the eight calls the program imports and the data
 * callback it registers. Texts are zero-terminated narrow strings in GBK.
 * Any library that exports these eight C symbols can stand in for ours.
 */
#ifndef MOVRA_CLIENT_MOVRACLIENT_H
#define MOVRA_CLIENT_MOVRACLIENT_H

#if defined(MOVRA_CLIENT_BUILDING)
#define MOVRA_CLIENT_API __attribute__((visibility("default")))
#else
#define MOVRA_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One whole message per call; text stays valid only until the callback returns. */
typedef void (*tarq_zavik_client_callback)(const char *text, int value);

/* Registers the data callback; no callback comes before this or after uninit returns. */
MOVRA_CLIENT_API int tarq_zavik_client_init(tarq_zavik_client_callback callback, int value);

/* Connects to the host at ip:port within timeout milliseconds; non-zero means connected.
 * When this first attempt fails (0, with a valid ip and port), the library keeps trying
 * in the background with its usual back-off; once connected it delivers the
 * link-restored message and reads on, as after a drop. disconnect and uninit stop the
 * attempts at once; a new connect replaces them. */
MOVRA_CLIENT_API int tarq_zavik_client_connect(const char *ip, int port, int timeout);

/* Chooses the delivered text form: 1 JSON, 2 XML; non-zero when the type is known. */
MOVRA_CLIENT_API int tarq_zavik_client_set_export_type(int type);

/* Asks the host for its area table, delivered later as a device-information message; non-zero when sent. */
MOVRA_CLIENT_API int tarq_zavik_client_get_machine_areainfo(int connect);

/* Asks the host to arm: arming type 1-5 and an area or zone number; non-zero when sent. */
MOVRA_CLIENT_API int tarq_zavik_client_operate_place(int connect, int type, int number);

/* Asks the host to disarm: type and an area or zone number; non-zero when sent. */
MOVRA_CLIENT_API int tarq_zavik_client_operate_remove(int connect, int type, int number);

/* Closes the link and stops reconnecting; returns after any callback in progress has returned. */
MOVRA_CLIENT_API int tarq_zavik_client_disconnect(void);

/* Releases the library; after it returns no callback comes until the next init. */
MOVRA_CLIENT_API int tarq_zavik_client_uninit(void);

#ifdef __cplusplus
}
#endif

#endif
