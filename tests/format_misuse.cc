// Compiled by CTest once per MISUSE_* macro: every call below but the correct one must be
// rejected by the compiler, naming the check that failed.
#include "console.h"
#include "error.h"
#include "text.h"

using velmora::Error;

void use() {
#if defined(MISUSE_CORRECT)
  (void)velmora::format("%s: %v, %d, 0x%x, %.1f%%", "a", Error{"b"}, 1, 2u, 0.5);
  (void)velmora::errorf("创建文件失败: %v", Error{"x"});
#elif defined(MISUSE_TOO_FEW)
  (void)velmora::format("%s and %s", "one");
#elif defined(MISUSE_TOO_MANY)
  (void)velmora::format("just %s", "one", "two");
#elif defined(MISUSE_BAD_VERB)
  (void)velmora::format("%q", "one");
#elif defined(MISUSE_DANGLING)
  (void)velmora::format("100%");
#elif defined(MISUSE_WRONG_TYPE)
  (void)velmora::format("HTTP 状态码: %d", "404");
#elif defined(MISUSE_ERRORF)
  (void)velmora::errorf("解压失败: %v");
#elif defined(MISUSE_ERROR_AS_TEXT)
  (void)velmora::errorf("lookup %s: %s", "mirror.test", Error{"no such host"});
#elif defined(MISUSE_PRINT)
  velmora::printFormat("✓ 清理完成\n", Error{"x"});
#endif
}
