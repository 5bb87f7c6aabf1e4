/*
 * Queues a slot by name through Qt's meta-object system, asserting in debug builds when Qt
 * refuses.
 */
#include "platform/queuedcall.h"

#include <QMetaObject>
#include <QObject>

namespace movra {

bool QueueSlotCall(QObject *object, const char *slotName)
{
    const bool queued = QMetaObject::invokeMethod(object, slotName, Qt::QueuedConnection);
    Q_ASSERT_X(queued, "QueueSlotCall", slotName);
    return queued;
}

} // namespace movra
