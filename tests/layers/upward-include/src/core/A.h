#pragma once
#include "server/B.h"
