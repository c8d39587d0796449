// Calls from the page through the real web view: answers, rejections, and
// calls that must never reach the command handler.
#include <gtest/gtest.h>

#include "shell/ipc_bridge.h"
#include "shell/support/commands.h"
#include "shell/support/harness.h"

namespace velk::testing {
namespace {

class Ipc : public ::testing::Test {
 protected:
  // The handler comes from the commands, so they are declared before the harness.
  Ipc() : harness_(HarnessOptions{.handler = commands_.handler()}) {}
  TestCommands commands_;
  Harness harness_;
};

TEST_F(Ipc, UnknownCommandRejectsWithThePlainText) {
  // The harness reports an outcome as data: "ok" with the value, or "err" with the rejection and
  // its JavaScript type. Type "string" therefore shows that the page gets bare text and not an
  // Error object.
  Json r = harness_.invoke("no_such_command", Json::object());
  EXPECT_EQ(r, (Json{{"err", "Command no_such_command not found"}, {"type", "string"}}));
  // Exact names only: case and trailing blanks make another name.
  EXPECT_EQ(harness_.invoke("Echo")["err"], "Command Echo not found");
  // The two blanks in the expected text are deliberate: the first belongs to the name.
  EXPECT_EQ(harness_.invoke("echo ")["err"], "Command echo  not found");
}

TEST_F(Ipc, ValuesAndErrorTextsArriveUnchanged) {
  // The values are ones that a careless text route would alter: quotes, a line separator that
  // JavaScript source treats specially, and an integer beyond 32 bits that a double still holds
  // exactly.
  const Json args = {{"workspaceId", "default"},
                     {"text", "héllo \"quoted\" \u2028 line"},
                     {"n", 12345678901234},
                     {"list", {1, 2.5, nullptr, true}}};
  EXPECT_EQ(harness_.invoke("echo", args), (Json{{"ok", args}}));
  EXPECT_EQ(harness_.invoke("fail"),
            (Json{{"err", "Workspace name cannot be empty."}, {"type", "string"}}));
  // The answer's route carries text, not values: a large one, characters
  // outside the BMP and a NUL inside a string come through whole.
  std::string text = std::string(300000, 'x') + "\U0001F600 \u00e9";
  // Appended as a character, because a string literal with a NUL inside would be cut off there
  // when appended.
  text += '\0';
  text += "after";
  const Json large = {{"text", text}};
  EXPECT_EQ(harness_.invoke("echo", large), (Json{{"ok", large}}));
}

// The command reports the thread it ran on, so this covers an answer given after the handler has
// handed the work over.
TEST_F(Ipc, AnswerFromAWorkerThreadResolvesInThePage) {
  Json r = harness_.invoke("async_echo", {{"x", 1}});
  EXPECT_EQ(r, (Json{{"ok", {{"thread", "worker"}, {"args", {{"x", 1}}}}}}));
}

// A command that ends without answering must still settle the promise, or the page would wait
// forever.
TEST_F(Ipc, DroppedReplyRejectsInsteadOfHanging) {
  Json r = harness_.invoke("drop_reply");
  EXPECT_EQ(r["type"], "string");
  EXPECT_EQ(r["err"], "The command ended without an answer.");
}

// Echo returns the arguments it was given, so the empty object shows what the handler received for
// an array and for no arguments.
TEST_F(Ipc, ArgumentsThatAreNotAnObjectBecomeEmpty) {
  auto r = harness_.eval("return await __VELK__.invoke('echo', [1, 2]);");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::object());
  r = harness_.eval("return await __VELK__.invoke('echo');");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::object());
}

TEST_F(Ipc, ManyConcurrentCallsEachGetTheirOwnAnswer) {
  // Odd calls use the direct echo and even ones the worker, so answers can come back out of order.
  // The two shapes differ: for 3 the number is read from the answer itself, for 4 from its "args".
  // A mixed-up answer would carry another call's number.
  auto r = harness_.eval(R"(
    const calls = [];
    for (let i = 0; i < 500; i++) calls.push(__VELK__.invoke(i % 2 ? 'echo' : 'async_echo', {i}));
    const answers = await Promise.all(calls);
    return answers.every((a, i) => (i % 2 ? a.i : a.args.i) === i);
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
}

// Frames must not reach the backend: not a same-origin srcdoc frame posting
// to the handler itself, nor a sandboxed frame going through its parent.
TEST_F(Ipc, FramesAreRefusedAndNeverReachTheHandler) {
  // Both frames report to the page by message, and the script waits for two reports. The first
  // posts to the native handler with a made-up token and gets the refusal as an answer. The second
  // is sandboxed without same-origin rights, so touching its parent's bridge throws in the browser
  // before any call is made.
  auto r = harness_.eval(R"(
    const results = [];
    const done = new Promise((resolve) => {
      addEventListener('message', (e) => { results.push(e.data); if (results.length === 2) resolve(); });
    });
    const direct = document.createElement('iframe');
    direct.srcdoc = `<script>
      const call = JSON.stringify({t: 'guess', c: 'echo', a: {from: 'frame'}});
      window.webkit.messageHandlers.velk.postMessage(call).then(
        (r) => parent.postMessage('direct answered ' + r, '*'),
        (e) => parent.postMessage('direct failed ' + e, '*'));
    </script>`;
    const sandboxed = document.createElement('iframe');
    sandboxed.setAttribute('sandbox', 'allow-scripts');
    sandboxed.srcdoc = `<script>
      try {
        parent.__VELK__.invoke('echo', {from: 'sandbox'}).then(
          () => parent.postMessage('sandbox answered', '*'),
          (e) => parent.postMessage('sandbox failed ' + e, '*'));
      } catch (e) { parent.postMessage('sandbox blocked ' + e.name, '*'); }
    </script>`;
    document.body.append(direct, sandboxed);
    await done;
    return results.sort();
  )");
  ASSERT_TRUE(r) << r.error();
  // The reports can come in either order; sorting puts "direct" before "sandbox", which makes the
  // two indexes below reliable.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], std::string("direct answered {\"err\":\"") + shell::kRefusedCall + "\"}");
  EXPECT_EQ((*r)[1], "sandbox blocked SecurityError");
  // This must come before the page's own echo, which does reach the handler.
  EXPECT_TRUE(commands_.seen().empty());
  // The page itself still calls.
  EXPECT_EQ(harness_.invoke("echo", {{"a", 1}}), (Json{{"ok", {{"a", 1}}}}));
}

TEST_F(Ipc, MessagesWithoutTheBridgeTokenAreRefused) {
  // Each text is JavaScript source pasted into the call. The cases are a missing token, an empty
  // one, text that is not JSON, an object in place of a string, and a number.
  for (const char* message :
       {"'{\"c\":\"echo\",\"a\":{}}'", "'{\"t\":\"\",\"c\":\"echo\",\"a\":{}}'", "'not json'",
        "{t: 'x', c: 'echo'}", "42"}) {
    auto r =
        harness_.eval(std::string("return await window.webkit.messageHandlers.velk.postMessage(") +
                      message + ");");
    ASSERT_TRUE(r) << r.error();
    // A refusal resolves with an error as JSON text, so the raw promise does not reject here.
    EXPECT_EQ(*r, std::string("{\"err\":\"") + shell::kRefusedCall + "\"}") << message;
  }
  EXPECT_TRUE(commands_.seen().empty());
}

TEST_F(Ipc, BridgeCannotBeReplaced) {
  // Assigning to a locked property throws in strict code and is ignored otherwise, so both
  // attempts are wrapped. The result tells them apart: the real echo gives back the number 1,
  // while the fake's text has no "x" and would yield "undefined".
  auto r = harness_.eval(R"(
    try { window.__VELK__ = {invoke: () => 'fake'}; } catch (e) {}
    try { window.__VELK__.invoke = () => 'fake'; } catch (e) {}
    return typeof (await __VELK__.invoke('echo', {x: 1})).x;
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "number");
}

}  // namespace
}  // namespace velk::testing
