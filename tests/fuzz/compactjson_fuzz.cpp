// The enriched alarm's printer: whatever JSON the host sends (cJSON reads it as the
// program does), the compact print of the tree is JSON again, so the HTTP service
// and the forward record never get a text their parsers refuse.
#include <cjson/cJSON.h>

#include "forwarding/compactjson.h"
#include "fuzzcheck.h"
#include "platform/jsonptr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const movra::JsonPtr tree(cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size));
    if (tree == nullptr)
        return 0;
    const std::string printed = movra::PrintCompact(tree.get());
    MOVRA_FUZZ_EXPECT(!printed.empty(), "nothing printed");
    MOVRA_FUZZ_EXPECT(movrafuzz::IsJson(printed), printed);
    return 0;
}
