#pragma once

// The C entry points of the core library (libquarnvpn-core.so): the only symbols it exports.
// Every char* result is malloc'd (also ""), owned by the caller and released with freeString
// alone. Null arguments read as "". Booleans are one byte, non-zero is true.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_CORE_EXPORT __attribute__((visibility("default")))

QUARN_CORE_EXPORT char* setup(const char* baseDir, const char* workingDir, const char* tempDir,
                              int32_t mode, const char* listen, const char* secret,
                              int64_t statusPort, uint8_t debug);
QUARN_CORE_EXPORT char* start(const char* configPath, uint8_t disableMemoryLimit);
QUARN_CORE_EXPORT char* stop(void);
QUARN_CORE_EXPORT char* restart(const char* configPath, uint8_t disableMemoryLimit);
QUARN_CORE_EXPORT char* parseCli(int32_t argc, char** argv);
QUARN_CORE_EXPORT char* getGrpcClientCredentials(void);
QUARN_CORE_EXPORT char* GetServerPublicKey(void);
QUARN_CORE_EXPORT char* AddGrpcClientPublicKey(const char* pem);
QUARN_CORE_EXPORT char* StartCoreGrpcServer(const char* listen);
QUARN_CORE_EXPORT void closeGrpc(int32_t mode);
QUARN_CORE_EXPORT void cleanup(void);
QUARN_CORE_EXPORT void freeString(char* p);

#ifdef __cplusplus
}
#endif
