#pragma once

// One error type for the backend's refusals of account and subscription reads, shared with the account side.
#include "backend/account/CoreApiException.h"
