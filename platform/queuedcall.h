// Asks for a slot to run later on the thread that owns an object, from any thread.
#pragma once

class QObject;

namespace movra {

// Any thread. Queues a call of `object`'s slot `slotName` (no arguments) to its thread's
// event loop; the call is dropped when the object goes first. False when the object has
// no such slot.
//
// The slot is named, not passed as a member pointer or functor, on purpose: a functor's
// call object is freed by whichever thread drops the last reference, counted inside Qt,
// which is not built for ThreadSanitizer, so TSan takes that free for a race with the
// call. Named calls are made and freed by Qt alone.
bool QueueSlotCall(QObject *object, const char *slotName);

} // namespace movra
