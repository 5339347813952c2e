/*
 * Chains Init, Update and Final, in that order, on a context local to the call.
 */
#include "Packages/Crypto/MD5Digest.h"

#include "System/Checksum/MD5.h"

namespace Varnholt::MD5 {

void Digest(std::uint8_t digest[16], const void* data, std::uint32_t length)
{
    Context context;
    Init(context);
    Update(context, data, length);
    Final(context, digest);
}

}  // namespace Varnholt::MD5
