/*
 * Holds the process-wide throttle in a static built on first use.
 */
#include "access/password_throttle.hpp"

namespace access_control {

PasswordThrottle& password_throttle()
{
    static PasswordThrottle throttle;
    return throttle;
}

}  // namespace access_control
