#pragma once
#include "certs/Cert.h"
