/*
 * Writes a socket failure as one line of text, with the system error when known.
 */
#include "foundation/SocketException.h"

QString SocketException::toString() const
{
    QString text = "SocketException: " + m_message;
    if (m_osErrorCode)
        text += QStringLiteral(" (OS Error: %1, errno = %2)").arg(m_osErrorMessage).arg(*m_osErrorCode);
    return text;
}
