// The dispatcher's wire behaviour: envelopes, identifiers, routing, binary
// packages, error replies and their log entries.
#include <gtest/gtest.h>

#include "MessagingFixture.h"

using namespace zelvio;
using namespace zelvio::test;

namespace {

// Both texts are compared byte for byte with what goes out on the wire, so rewording them in the
// dispatcher breaks the tests below.
const std::string IdNotFound = "Error: Malformed message. ID not found";
const std::string NotSupported =
    "Error: Malformed message. Operation not supported or invalid message";

// IdJson goes in as it stands, so the caller supplies the quotes and escapes: R"("a1")" gives
// {"id":"a1","type":"error",...}. Text is wrapped in quotes without escaping and must therefore
// hold no quote or backslash.
std::string ErrorReply(const std::string& IdJson, const std::string& Text) {
  return R"({"id":)" + IdJson + R"(,"type":"error","data":")" + Text + R"("})";
}

}  // namespace

// Replies are compared as whole strings and in order, so the order of keys and the absence of
// spaces count as much as the values.
TEST(Dispatcher, AnswersTextRequestsWithTheExactWireTexts) {
  struct TCase {
    const char* Request;
    std::vector<std::string> Replies;
  };
  // An id that is present but null is not a missing one: it is answered as "null", not NO_ID. 7.0
  // loses its fraction and comes back as "7", while 2.5 stays "2.5". An object id is dumped to
  // text, so its own quotes appear escaped in the reply.
  const std::vector<TCase> Cases = {
      // No id: NO_ID.
      {R"({"type":"ping","data":"{}"})", {ErrorReply(R"("NO_ID")", IdNotFound)}},
      {R"([1,2])", {ErrorReply(R"("NO_ID")", IdNotFound)}},
      // Letter case of type matters; type missing, not a string, unknown.
      {R"({"id":"a1","type":"Ping"})", {ErrorReply(R"("a1")", NotSupported)}},
      {R"({"id":"a2"})", {ErrorReply(R"("a2")", NotSupported)}},
      {R"({"id":"a3","type":5})", {ErrorReply(R"("a3")", NotSupported)}},
      {R"({"id":"a4","type":"pong"})", {ErrorReply(R"("a4")", NotSupported)}},
      // Known types whose handlers are not part of this build yet.
      {R"({"id":"a5","type":"serial"})", {ErrorReply(R"("a5")", NotSupported)}},
      // A number is used as its decimal text; other identifiers as JSON text.
      {R"({"id":7,"type":"ping","data":"{}"})",
       {R"({"id":"7","type":"message","data":{"pong":null}})",
        R"({"id":"7","type":"message","last":true})"}},
      {R"({"id":-3,"type":"ping"})",
       {R"({"id":"-3","type":"message","data":{"pong":null}})",
        R"({"id":"-3","type":"message","last":true})"}},
      {R"({"id":7.0,"type":"Nope"})", {ErrorReply(R"("7")", NotSupported)}},
      {R"({"id":2.5,"type":"Nope"})", {ErrorReply(R"("2.5")", NotSupported)}},
      {R"({"id":true,"type":"Nope"})", {ErrorReply(R"("true")", NotSupported)}},
      {R"({"id":null,"type":"Nope"})", {ErrorReply(R"("null")", NotSupported)}},
      {R"({"id":{"b":1},"type":"Nope"})", {ErrorReply(R"("{\"b\":1}")", NotSupported)}},
      // The update placeholder.
      {R"({"id":"u","type":"update"})",
       {R"({"id":"u","type":"message","data":{"result":"Not implemented yet"}})",
        R"({"id":"u","type":"message","last":true})"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    // A fresh rig per case keeps replies and live handlers of one request out of the next.
    TDispatcherRig Rig;
    Rig.Text(Case.Request);
    EXPECT_EQ(Rig.Connection.Texts(), Case.Replies);
  }
}

// Of the four messages three fail: no id, a type in the wrong letter case, and a package too short
// to hold an identifier. The valid ping in between must add no entry, hence three and not four.
TEST(Dispatcher, WritesOneLogEntryPerErrorReply) {
  TDispatcherRig Rig;
  Rig.Text(R"({"type":"ping"})");
  Rig.Text(R"({"id":"q9","type":"PING"})");
  Rig.Text(R"({"id":"ok","type":"ping"})");
  Rig.Binary("short");
  const auto Entries = Rig.Log.Snapshot();
  // An assertion rather than an expectation, because the entries are indexed below.
  ASSERT_EQ(Entries.size(), 3u);
  for (const auto& E : Entries) EXPECT_EQ(E.first, TEventType::etError);
  // The identifier and the error text stand on two lines parted by CRLF; a request without an id
  // is logged under NO_ID, as in its reply.
  EXPECT_EQ(Entries[0].second,
            "Job ID NO_ID\r\nAditional info: Error: Malformed message. ID not found");
  EXPECT_EQ(Entries[1].second,
            "Job ID q9\r\nAditional info: Error: Malformed message. Operation not supported or "
            "invalid message");
}

// Two parses can fail: that of the envelope, and that of the JSON text inside its "data" string.
// Both exceptions must leave Rig.Text, with no frame sent and no error logged by the dispatcher
// itself.
TEST(Dispatcher, ParseErrorsAreNotAnsweredAndReachTheConnection) {
  TDispatcherRig Rig;
  EXPECT_THROW(Rig.Text("not json"), nlohmann::ordered_json::parse_error);
  EXPECT_THROW(Rig.Text(R"({"id":"1","type":"ping","data":"{broken"})"),
               nlohmann::ordered_json::parse_error);
  EXPECT_TRUE(Rig.Connection.Frames().empty());
  EXPECT_EQ(Rig.Log.ErrorCount(), 0u);
}

// The limit holds for the envelope and for the data text separately. An id 255 deep sits inside
// the request's own object, giving 255 + 1 = 256, which passes; 256 + 1 is refused. Data inside a
// string starts again from zero, so 256 passes there and 257 does not.
TEST(Dispatcher, NestingDeeperThan256IsRefusedBeforeParsing) {
  // Nested(2) gives "[[]]": Depth arrays, the innermost one empty.
  const auto Nested = [](size_t Depth) {
    return std::string(Depth, '[') + std::string(Depth, ']');
  };
  // The data text as a JSON string: brackets need no escaping.
  struct TCase {
    std::string What, Text;
    bool Refused;
  };
  // The last case puts an escaped quote before one more bracket. A depth count that took \" for
  // the end of the string would go wrong from there on.
  const std::vector<TCase> Cases = {
      {"id 255 deep in a 256-deep request", R"({"id":)" + Nested(255) + R"(,"type":"ping"})",
       false},
      {"id 256 deep", R"({"id":)" + Nested(256) + R"(,"type":"ping"})", true},
      {"data 256 deep", R"({"id":"d","type":"ping","data":")" + Nested(256) + R"("})", false},
      {"data 257 deep", R"({"id":"d","type":"ping","data":")" + Nested(257) + R"("})", true},
      {"data 100000 deep", R"({"id":"d","type":"ping","data":")" + Nested(100000) + R"("})", true},
      {"brackets inside strings do not count",
       R"({"id":")" + std::string(300, '[') + R"(\"[","type":"ping"})", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TDispatcherRig Rig;
    if (Case.Refused) {
      // Only the refusal is pinned here, not the exception's type.
      EXPECT_ANY_THROW(Rig.Text(Case.Text));
      EXPECT_TRUE(Rig.Connection.Frames().empty());
    } else {
      Rig.Text(Case.Text);
      // A ping that gets through is answered with two texts, the pong and the closing "last"
      // message.
      EXPECT_EQ(Rig.Connection.Texts().size(), 2u);
    }
  }
}

// Data is parsed only when it arrives as a string. Given directly as an object, as in request "o",
// it reaches the handler as {}, just like data that is missing in "m".
TEST(Dispatcher, HandsTheRequestDataAsParsedJson) {
  TDispatcherRig Rig;
  RouteToProbe(*Rig.Manager, rtPing, Rig.Probes);
  Rig.Text(R"({"id":"s","type":"ping","data":"{\"a\":[1,2]}"})");
  Rig.Text(R"({"id":"o","type":"ping","data":{"a":1}})");
  Rig.Text(R"({"id":"m","type":"ping"})");
  EXPECT_EQ(Rig.Probes.Snapshot(), (std::vector<std::string>{
                                       "create 7 s {\"a\":[1,2]}",
                                       "create 7 o {}",
                                       "create 7 m {}",
                                   }));
  // The probes never finish their requests, so all three handlers stay registered.
  EXPECT_EQ(Rig.Manager->HandlerCount(), 3u);
}

// Order of the checks: the type must be known, then a live handler with the same id gets the data,
// and only otherwise is a handler built. That is why "serial", which cannot be built here, is
// still fed while "Update" is refused.
TEST(Dispatcher, ASecondRequestForALiveHandlerIsFedToIt) {
  TDispatcherRig Rig;
  // Setting OnData is what makes the probe accept further messages. The closure refers to the very
  // handler that holds it.
  RouteToProbe(*Rig.Manager, rtPing, Rig.Probes, [](TProbeHandler& H) {
    H.OnData = [&H](const TMessageData& Data, bool IsJSON) {
      H.Record.Add("feed " + H.ID + " " + Describe(Data) + (IsJSON ? " json" : " binary"));
    };
  });
  Rig.Text(R"({"id":"L","type":"ping","data":"{\"n\":1}"})");
  // Another known type, and one whose handler does not exist here: both are
  // fed to the live handler; an unknown type is still refused.
  Rig.Text(R"({"id":"L","type":"update","data":"{\"n\":2}"})");
  Rig.Text(R"({"id":"L","type":"serial","data":"[3]"})");
  Rig.Text(R"({"id":"L","type":"Update"})");
  // Identifiers differ in letter case: a new handler.
  Rig.Text(R"({"id":"l","type":"ping"})");
  EXPECT_EQ(Rig.Probes.Snapshot(), (std::vector<std::string>{
                                       "create 7 L {\"n\":1}",
                                       "feed L {\"n\":2} json",
                                       "feed L [3] json",
                                       "create 7 l {}",
                                   }));
  // The fed messages produce no reply of their own; the single text is the refusal of "Update".
  EXPECT_EQ(Rig.Connection.Texts(), (std::vector<std::string>{ErrorReply(R"("L")", NotSupported)}));
}

// A live handler that takes no further messages (a print job) is not
// handed the new request, which would swallow it: the page is told the
// identifier is in use, and the live request goes on.
TEST(Dispatcher, ARequestWithTheIdOfALiveHandlerWithoutOnDataIsRefused) {
  TDispatcherRig Rig;
  // No behaviour is passed, so this probe has no OnData. Ping keeps its normal handler, yet the id
  // alone decides and no pong is sent.
  RouteToProbe(*Rig.Manager, rtUpdate, Rig.Probes);
  Rig.Text(R"({"id":"x","type":"update"})");
  Rig.Text(R"({"id":"x","type":"ping"})");
  EXPECT_EQ(Rig.Connection.Texts(),
            (std::vector<std::string>{ErrorReply(
                R"("x")",
                "Error: A request with this ID is still in progress and takes no further "
                "messages")}));
  // The refusal neither replaced nor released the first handler.
  EXPECT_EQ(Rig.Probes.Alive, 1);
  EXPECT_TRUE(Rig.Manager->HasHandler("x"));
}

// Each kind of long request has its bound per page; one past it gets an
// error and nothing is built, and a place comes free when one finishes.
TEST(Dispatcher, LiveRequestsOfAKindAreBoundedPerPage) {
  // Creation and deletion events draw on one shared bound: "a" and "b" fill both places, so "c" is
  // refused. Lists are counted apart, so "l1" still gets in and "l2" does not.
  TPageLimits Limits;
  Limits.Subscriptions = 2;
  Limits.Lists = 1;
  TDispatcherRig Rig(Limits);
  RouteToProbe(*Rig.Manager, rtOnPrinterCreation, Rig.Probes);
  RouteToProbe(*Rig.Manager, rtOnPrinterDeletion, Rig.Probes);
  RouteToProbe(*Rig.Manager, rtPrintersList, Rig.Probes);
  Rig.Text(R"({"id":"a","type":"on_printer_creation"})");
  Rig.Text(R"({"id":"b","type":"on_printer_deletion"})");
  Rig.Text(R"({"id":"c","type":"on_printer_creation"})");
  Rig.Text(R"({"id":"l1","type":"printers_list"})");
  Rig.Text(R"({"id":"l2","type":"printers_list"})");
  EXPECT_EQ(Rig.Connection.Texts(),
            (std::vector<std::string>{
                ErrorReply(R"("c")",
                           "Error: Too many printer event subscriptions on this page (at most 2)"),
                ErrorReply(R"("l2")",
                           "Error: Too many printer list requests in progress on this page (at "
                           "most 1)")}));
  // Alive are "a", "b" and "l1"; nothing was built for the two refused requests.
  EXPECT_EQ(Rig.Probes.Alive, 3);
  Rig.Manager->Finish("a");
  // Finish sends a "last" message for "a". Clearing it leaves the check below to see only what "c"
  // causes.
  Rig.Connection.Clear();
  Rig.Text(R"({"id":"c","type":"on_printer_creation"})");
  EXPECT_EQ(Rig.Connection.Texts(), std::vector<std::string>{});
  EXPECT_TRUE(Rig.Manager->HasHandler("c"));
}

// A package is signature, payload, two bytes that are not handed on, and an 8-byte identifier at
// the end. The shortest valid ones have 15 bytes: 4 + 1 + 2 + 8 for a job with payload "P", or 5 +
// 0 + 2 + 8 for a group with none.
TEST(Dispatcher, RoutesBinaryPackagesBySignatureWithTheirPayloadWindow) {
  const std::string Id = "ABCD1234";
  struct TCase {
    std::string Package;
    std::vector<std::string> Events;
    std::vector<std::string> Replies;
  };
  const std::vector<TCase> Cases = {
      // 14 bytes: too short for an identifier.
      {std::string("cpj\x02", 4) + "xx" + "12345678", {}, {ErrorReply(R"("NO_ID")", IdNotFound)}},
      {"", {}, {ErrorReply(R"("NO_ID")", IdNotFound)}},
      // 15 bytes: a group with an empty payload, a job with a 1-byte payload.
      {std::string("cpjg\x02", 5) + "--" + Id, {"create 1 " + Id + " bytes:"}, {}},
      {std::string("cpj\x02", 4) + "P" + "--" + Id, {"create 0 " + Id + " bytes:P"}, {}},
      {std::string("cpj\x02", 4) + "payload bytes" + "??" + Id,
       {"create 0 " + Id + " bytes:payload bytes"},
       {}},
      // No known signature: the identifier is still the last 8 bytes.
      {std::string("cpx\x02", 4) + "payload" + "--" + Id,
       {},
       {ErrorReply(R"("ABCD1234")", NotSupported)}},
      {std::string("cpjG\x02", 5) + "--" + Id, {}, {ErrorReply(R"("ABCD1234")", NotSupported)}},
  };
  for (const auto& Case : Cases) {
    // PrintToString makes the control byte in the signature readable in failure output.
    SCOPED_TRACE(testing::PrintToString(Case.Package));
    TDispatcherRig Rig;
    // Both types are routed to probes, so a package taken for the wrong kind shows up as a
    // different number after "create".
    RouteToProbe(*Rig.Manager, rtPrintJob, Rig.Probes);
    RouteToProbe(*Rig.Manager, rtPrintJobGroup, Rig.Probes);
    Rig.Binary(Case.Package);
    EXPECT_EQ(Rig.Probes.Snapshot(), Case.Events);
    EXPECT_EQ(Rig.Connection.Texts(), Case.Replies);
  }
}

// Callers can read the package from its start after asking for its type, whether or not one was
// found. "cpjg" without the closing \x02 byte is no signature and gives nullopt.
TEST(Dispatcher, PackageTypeLeavesTheStreamRewound) {
  TDispatcherRig Rig;
  struct TCase {
    std::string Bytes;
    std::optional<TRequestType> Type;
  };
  for (const TCase& C : {TCase{std::string("cpj\x02", 4), rtPrintJob},
                         TCase{std::string("cpjg\x02zz", 7), rtPrintJobGroup},
                         TCase{std::string("cpjg", 4), std::nullopt}, TCase{"", std::nullopt}}) {
    TMemoryStream Stream(C.Bytes);
    // Starts at the end, so the result depends on GetPackageType rewinding before it reads as well
    // as afterwards.
    Stream.Seek(static_cast<int64_t>(C.Bytes.size()), TSeekOrigin::soBeginning);
    EXPECT_EQ(Rig.Manager->GetPackageType(Stream), C.Type);
    EXPECT_EQ(Stream.Position(), 0);
  }
}

// The signature is a known one, but without a route to a probe the answer is the same as for an
// unknown type, sent under the package's own identifier.
TEST(Dispatcher, PackagesWithoutAHandlerClassAreRefused) {
  TDispatcherRig Rig;  // the job and group handlers are not part of this build yet
  Rig.Binary(std::string("cpj\x02", 4) + "data" + "--" + "job00001");
  EXPECT_EQ(Rig.Connection.Texts(),
            (std::vector<std::string>{ErrorReply(R"("job00001")", NotSupported)}));
}

// The identifier outweighs the signature: the second package is marked as a group, yet goes to the
// live job handler with its payload cut out by the group's 5-byte signature.
TEST(Dispatcher, FeedsALaterPackageToTheLiveHandler) {
  TDispatcherRig Rig;
  RouteToProbe(*Rig.Manager, rtPrintJob, Rig.Probes, [](TProbeHandler& H) {
    H.OnData = [&H](const TMessageData& Data, bool IsJSON) {
      H.Record.Add("feed " + Describe(Data) + (IsJSON ? " json" : " binary"));
    };
  });
  Rig.Binary(std::string("cpj\x02", 4) + "one" + "--" + "SAMEID00");
  Rig.Binary(std::string("cpjg\x02", 5) + "two" + "--" + "SAMEID00");
  EXPECT_EQ(Rig.Probes.Snapshot(),
            (std::vector<std::string>{"create 0 SAMEID00 bytes:one", "feed bytes:two binary"}));
}

// The last 8 bytes are a, b, FF, FE, c, d, e, f. Each of the two invalid bytes becomes U+FFFD,
// which is EF BF BD in UTF-8, so the reply can still be parsed.
TEST(Dispatcher, AnIdentifierThatIsNotUtf8StillGivesValidJson) {
  TDispatcherRig Rig;
  // "cdef" is a separate literal because c is a hex digit and would otherwise be read as part of
  // the \xfe escape.
  Rig.Binary(std::string("zzzzzzzz") + "--" + "ab\xff\xfe" + "cdef");
  const auto Texts = Rig.Connection.Texts();
  ASSERT_EQ(Texts.size(), 1u);
  const auto Reply = nlohmann::ordered_json::parse(Texts[0]);
  EXPECT_EQ(Reply["id"],
            "ab\xEF\xBF\xBD\xEF\xBF\xBD"
            "cdef");
  EXPECT_EQ(Reply["data"], NotSupported);
}

// The identifier comes last, as in incoming packages, but without a signature or filler bytes: 2
// payload bytes + 8 = 10.
TEST(Dispatcher, FramesABinaryReplyAsPayloadThenIdentifier) {
  TDispatcherRig Rig;
  Rig.Manager->SendBinary("abcdefgh", std::string("\x01\x02", 2));
  const auto Frames = Rig.Connection.Frames();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_TRUE(Frames[0].Binary);
  EXPECT_EQ(Frames[0].Bytes, std::string("\x01\x02", 2) + "abcdefgh");
  EXPECT_EQ(Frames[0].Bytes.size(), 10u);
}

// The closing message does not depend on a handler being registered under the identifier.
TEST(Dispatcher, FinishForAnUnknownIdentifierStillSendsTheLastMessage) {
  TDispatcherRig Rig;
  Rig.Manager->Finish("gone");
  EXPECT_EQ(Rig.Connection.Texts(),
            (std::vector<std::string>{R"({"id":"gone","type":"message","last":true})"}));
}

// The first ping is finished before the second arrives, so its identifier is free again and the
// second gets a handler of its own instead of being fed to the first or refused.
TEST(Dispatcher, TwoPingsWithTheSameIdentifierAreBothAnswered) {
  TDispatcherRig Rig;
  Rig.Text(R"({"id":"p","type":"ping"})");
  Rig.Text(R"({"id":"p","type":"ping"})");
  const std::string Pong = R"({"id":"p","type":"message","data":{"pong":null}})";
  const std::string Last = R"({"id":"p","type":"message","last":true})";
  EXPECT_EQ(Rig.Connection.Texts(), (std::vector<std::string>{Pong, Last, Pong, Last}));
  EXPECT_EQ(Rig.Manager->HandlerCount(), 0u);
}
