/*
 * Prints the message, then the command with its arguments unquoted.
 */
#include "engine/ProcessError.h"

QString ProcessError::toString() const
{
    return "ProcessException: " + m_message + "\n  Command: " + m_executable + " " + m_arguments.join(' ');
}
