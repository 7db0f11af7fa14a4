// The tool's version, given by the build.
#pragma once

#ifndef SETUPSYNC_VERSION
#define SETUPSYNC_VERSION "0.0.0-unversioned"
#endif
