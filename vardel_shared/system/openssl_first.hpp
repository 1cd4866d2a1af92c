#pragma once

// Include in every source file whose functions call OpenSSL's libcrypto on the blocking pool's
// threads (certificates, digests).
//
// OpenSSL frees a thread's state when the thread ends, but only until its own exit handler has run,
// and it registers that handler at its first full initialisation. Left to the first call, that can
// come after the blocking pool was created; at exit OpenSSL's handler then runs before the pool's
// threads are joined, and their state leaks. Initialised here, while the program or library loads,
// before main, the handler comes first. (An init without options returns at once; loading the
// error strings is a real first init.)

#include <openssl/crypto.h>

namespace vardel::utils::detail {

[[maybe_unused]] inline const int openssl_initialised_first =
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

}  // namespace vardel::utils::detail
