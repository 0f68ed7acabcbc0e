// A game in C# on Mono, over the Lomvex binding only: it initialises, logs a sandbox account
// in through its own page handler (which calls the sandbox's login, role and order APIs as
// the page's script would), reports a role with a hostile name, pays in the App Store, pays
// again with a deferred payment that it approves, and checks the binding's threads, strings,
// exceptions and lifetimes, a second initialisation and a delegate put in place of the
// first; then drains 10,000 callbacks while another thread forces garbage collections.
// With LOMVEX_CSHARP_BENCH=1 it measures the binding afterwards. With "exit" it plays a
// game that returns from Main without disposing its device, callbacks and replies on their
// way (exit_runs.sh runs it many times).
// Usage: LomvexGame.exe BASE_URL WORK_DIRECTORY [exit]
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using Lomvex;

static class Game
{
    static int passed, failed;
    static int gameThread;
    static string baseUrl;
    static Device device;

    static void Check(bool ok, string what)
    {
        if (ok) {
            Interlocked.Increment(ref passed);
        } else {
            Interlocked.Increment(ref failed);
            Console.Error.WriteLine("csharp_game: FAILED: " + what);
        }
    }

    // `call` throws LomvexException with `result` (and the library's text).
    // A logout, logged in or not: before a login the SDK logs out all the same (OnLogoutSuccess
    // comes) and tells the game the call was out of order.
    internal static void LogOutAnyway(Sdk sdk)
    {
        try {
            sdk.Logout();
        } catch (LomvexException e) {
            if (e.Result != Result.NotLoggedIn) throw;
        }
    }

    static void Throws(Result result, string what, Action call)
    {
        try {
            call();
            Check(false, what + ": no exception");
        } catch (LomvexException e) {
            Check(e.Result == result && e.Detail.Length > 0 && e.Message.Contains(e.Detail),
                  what + ": " + e.Result + " '" + e.Message + "'");
        }
    }

    static void ThrowsArgument(string what, Action call)
    {
        try {
            call();
            Check(false, what + ": no exception");
        } catch (ArgumentException) {
            Check(true, what);
        }
    }

    static bool SameUtf8(string a, string b)
    {
        return a != null && b != null && Encoding.UTF8.GetBytes(a).SequenceEqual(Encoding.UTF8.GetBytes(b));
    }

    // Which thread each callback ran on: the game's, or (for the backend client's replies)
    // any other.
    static readonly object threadsLock = new object();
    static readonly List<string> wrongThreads = new List<string>();
    static int threadChecks;

    static void OnGameThread(string callback)
    {
        Note(callback, Thread.CurrentThread.ManagedThreadId == gameThread);
    }

    static void OffGameThread(string callback)
    {
        Note(callback, Thread.CurrentThread.ManagedThreadId != gameThread);
    }

    static void Note(string callback, bool right)
    {
        lock (threadsLock) {
            ++threadChecks;
            if (!right) wrongThreads.Add(callback + " on thread " + Thread.CurrentThread.ManagedThreadId);
        }
    }

    // The game's delegate: counts and keeps what arrives.
    sealed class Player : SdkDelegate
    {
        public int Initialised, Logins, Logouts, AccountChanges;
        public readonly List<string> Payments = new List<string>();
        public readonly List<string> Failures = new List<string>();

        public override void OnInitSuccess() { OnGameThread("OnInitSuccess"); ++Initialised; }
        public override void OnInitFailed(string replyJson, string errorJson)
        {
            OnGameThread("OnInitFailed");
            Failures.Add("init failed: " + replyJson + " " + errorJson);
        }
        public override void OnLoginSuccess(string messageJson) { OnGameThread("OnLoginSuccess"); ++Logins; }
        public override void OnLoginFailed(string messageJson)
        {
            OnGameThread("OnLoginFailed");
            Failures.Add("login failed: " + messageJson);
        }
        public override void OnPaySuccess(string resultJson) { OnGameThread("OnPaySuccess"); Payments.Add(resultJson); }
        // Each result as "outcome cpOrderId product amount route payments-before".
        public readonly List<string> Results = new List<string>();
        public override void OnPaymentResult(PaymentResult r)
        {
            OnGameThread("OnPaymentResult");
            Check(r.OrderId.Length > 0, "a payment result names its order");
            Results.Add(r.Outcome + " " + r.CpOrderId + " " + r.Product + " " + r.Amount + " " + r.Route + " " +
                        Payments.Count);
        }
        public bool ThrowAtNextLogout;
        public override void OnLogoutSuccess()
        {
            OnGameThread("OnLogoutSuccess");
            ++Logouts;
            if (!ThrowAtNextLogout) return;
            ThrowAtNextLogout = false;
            throw new InvalidOperationException("from OnLogoutSuccess");
        }
        public override void OnChangeAccount() { OnGameThread("OnChangeAccount"); ++AccountChanges; }
    }

    // The sandbox's login page, played by the game: the backend's answers come on the client's
    // thread and are handed to the page on the main thread, as the page's script would.
    sealed class LoginPage : PageHandler
    {
        public string RoleReply;  // what the role API answered
        public int LoginPageLoads;   // how many times the login page loaded
        public int LoginsPosted;     // how many logins the page posted to the SDK
        string Page { get { return baseUrl + "/sdktools/login.aspx"; } }

        static string Query(string url, string key)
        {
            int question = url.IndexOf('?');
            if (question < 0) return "";
            foreach (string pair in url.Substring(question + 1).Split('&')) {
                int equals = pair.IndexOf('=');
                if (equals > 0 && pair.Substring(0, equals) == key) return Helpers.PercentDecode(pair.Substring(equals + 1));
            }
            return "";
        }

        static string Body(params string[] keysAndValues)
        {
            var body = new StringBuilder("{");
            for (int i = 0; i < keysAndValues.Length; i += 2) {
                if (i > 0) body.Append(',');
                body.Append(Helpers.JsonString(keysAndValues[i])).Append(':').Append(Helpers.JsonString(keysAndValues[i + 1]));
            }
            return body.Append('}').ToString();
        }

        // POSTs to the sandbox; `then` gets the accepted reply on the main thread.
        void Post(string api, string body, Action<string> then)
        {
            Helpers.PostJson(baseUrl + api, body, (reply, error) => {
                OffGameThread("PostJson reply");
                device.Async(() => {
                    OnGameThread("Device.Async task");
                    object status = error == null ? MiniJson.Member(MiniJson.Parse(reply), "status") : null;
                    bool accepted = status is double && (double)status == 1;
                    Check(accepted, api + " accepted the request: " + reply + " " + error);
                    if (accepted) then(reply);
                });
            });
        }

        void Answer(string method, string reply, string callback)
        {
            device.PostToPage(Page, "{\"methodName\":" + Helpers.JsonString(method) + ",\"params\":" +
                                        Helpers.JsonString(reply) + ",\"callback\":" + Helpers.JsonString(callback) + "}");
        }

        public override void PageLoaded(string url)
        {
            OnGameThread("PageLoaded");
            if (!url.StartsWith(Page, StringComparison.Ordinal)) return;
            ++LoginPageLoads;
            Post("/sdktools/api/login",
                 Body("app_id", Query(url, "app_id"), "deviceid", Query(url, "deviceid"), "account", "demo",
                      "password", "demo123"),
                 reply => {
                     Answer("sdk_login_success", reply, "onLoginDone");
                     ++LoginsPosted;
                 });
        }

        public override void PageCalled(string url, string functionName, string[] arguments)
        {
            OnGameThread("PageCalled");
            if (functionName == "JsUploadGameRoleInfo" && arguments.Length == 4) {
                Post("/sdktools/api/role",
                     Body("uid", arguments[0], "app_id", arguments[1], "sign", arguments[2], "gamerole",
                          Helpers.PercentDecode(arguments[3])),
                     reply => RoleReply = reply);
            } else if (functionName == "JsShowRecharge" && arguments.Length == 6) {
                Post("/sdktools/api/order",
                     Body("uid", arguments[0], "app_id", arguments[1], "timestamp", arguments[2], "sign", arguments[3],
                          "gamerole", Helpers.PercentDecode(arguments[4]), "rechargeData",
                          Helpers.PercentDecode(arguments[5])),
                     reply => Answer("js_create_order_success_callback", reply, "onOrder"));
            }
        }
    }

    // One frame after another, draining the SDK's callbacks on this (the game's) thread, until
    // `done` holds (bounded: a lost round trip fails the check instead of hanging).
    static bool Frames(Sdk sdk, Func<bool> done, string what)
    {
        try {
            device.RunUntil(() => {
                sdk.RunCallbacks();
                return done();
            }, 20);
            Check(true, what);
            return true;
        } catch (LomvexException e) {
            Check(false, what + ": " + e.Message);
            return false;
        }
    }

    static int Main(string[] args)
    {
        if (args.Length != 2 && !(args.Length == 3 && args[2] == "exit")) {
            Console.Error.WriteLine("usage: LomvexGame.exe BASE_URL WORK_DIRECTORY [exit]");
            return 2;
        }
        baseUrl = args[0];
        if (args.Length == 3) return ExitWithoutDisposing(args[1]);
        gameThread = Thread.CurrentThread.ManagedThreadId;
        Callbacks.UnhandledException += e => Check(false, "a callback threw: " + e);
        try {
            Play(args[1]);
        } catch (Exception e) {
            Check(false, "the game stopped: " + e);
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }

    // The app bundle (with its Info.plist) and the data directory in `work`.
    static void MakeApp(string work, out string bundle, out string data)
    {
        bundle = Path.Combine(work, "Game.app");
        data = Path.Combine(work, "data");
        Directory.CreateDirectory(bundle);
        Directory.CreateDirectory(data);
        File.WriteAllText(Path.Combine(bundle, "Info.plist"),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>PyxConfig</key><dict>" +
                              "<key>AppId</key><string>10001</string><key>ClientKey</key><string>sandbox-client-key</string>" +
                              "<key>domain</key><string>" + baseUrl + "</string></dict></dict></plist>\n");
    }

    // A loopback peer that takes connections and never answers.
    static TcpListener SilentPeer(out string url)
    {
        var peer = new TcpListener(IPAddress.Loopback, 0);
        peer.Start();
        url = "http://127.0.0.1:" + ((IPEndPoint)peer.LocalEndpoint).Port + "/";
        return peer;
    }

    sealed class Initialising : SdkDelegate
    {
        public volatile bool Initialised;
        public override void OnInitSuccess() { Initialised = true; }
    }

    // A game that returns from Main without disposing its device, while the SDK's callbacks
    // arrive on the backend client's thread and replies are on their way: the process must
    // end with Main's status, writing nothing of the binding's.
    static int ExitWithoutDisposing(string work)
    {
        string bundle, data, silent;
        MakeApp(work, out bundle, out data);
        var peer = SilentPeer(out silent);
        Device device = Device.Create(bundle, data);
        Sdk sdk = device.Sdk;
        var game = new Initialising();
        sdk.Init(game);
        device.RunUntil(() => game.Initialised, 20);
        for (int i = 0; i < 20; ++i) {
            Helpers.PostJson(baseUrl + "/sdktools/api/login", "{}", (reply, error) => {});
            Helpers.PostJson(silent, "{}", (reply, error) => {});
        }
        LogOutAnyway(sdk);
        GC.KeepAlive(peer);
        return game.Initialised ? 0 : 1;
    }

    static void Play(string work)
    {
        string bundle, data;
        MakeApp(work, out bundle, out data);

        Throws(Result.Failed, "a device without directories", () => Device.Create(null, null));
        device = Device.Create(bundle, data);
        Sdk sdk = device.Sdk;
        Check(ReferenceEquals(sdk, device.Sdk), "the device has one Sdk");
        Throws(Result.NotInitialised, "login before init", sdk.Login);
        Throws(Result.NotFound, "a post to a page that is not loaded", () => device.PostToPage("http://nowhere/", "{}"));
        Throws(Result.Timeout, "a wait that times out", () => device.RunUntil(() => false, 0));
        ThrowsArgument("a string holding a NUL", () => device.InstallApp("a\0b"));
        ThrowsArgument("a string with a lone surrogate", () => device.InstallApp("a\ud800b"));
        ThrowsArgument("a record's property holding a NUL",
                       () => sdk.UploadGameRoleInfo(new GameRoleData { RoleName = "Fox\0Admin" }));
        ThrowsArgument("an order's property holding a NUL",
                       () => sdk.ShowRecharge(new GameRoleData(), new OrderInfo { CpOrderID = "CS-1\0CS-2" }));

        // Exceptions in callbacks come out of the call that ran them, not through native frames.
        try {
            device.RunUntil(() => { throw new InvalidOperationException("from the done function"); }, 5);
            Check(false, "an exception in RunUntil's function: not thrown");
        } catch (InvalidOperationException e) {
            Check(e.Message == "from the done function", "an exception in RunUntil's function comes out of RunUntil");
        }
        device.Async(() => { throw new InvalidOperationException("from a task"); });
        try {
            device.RunPending();
            Check(false, "an exception in a task: not thrown");
        } catch (InvalidOperationException e) {
            Check(e.Message == "from a task", "an exception in a task comes out of RunPending");
        }

        var pages = new LoginPage();
        device.SetPageHandler(pages);
        // The login page ready at the first Login: loaded once initialised, and its page logs
        // in at once (before Login), which the game hears only after Login, once.
        device.SetLoginPageAhead(true);
        var player = new Player();
        sdk.SetCallbackDelivery(CallbackDelivery.GameQueue);
        sdk.DidFinishLaunching();
        sdk.Init(player);
        Frames(sdk, () => player.Initialised == 1 || player.Failures.Count > 0, "OnInitSuccess");
        Check(sdk.IsInitialised, "initialised");
        Frames(sdk, () => pages.LoginsPosted == 1, "the login page loaded ahead logged in");
        Check(pages.LoginPageLoads == 1 && player.Logins == 0 && !sdk.IsLoggedIn,
              "a page loaded ahead is not heard before Login");

        sdk.Login();
        Frames(sdk, () => player.Logins == 1 || player.Failures.Count > 0, "OnLoginSuccess");
        Check(sdk.IsLoggedIn, "logged in");
        Check(pages.LoginPageLoads == 1, "Login showed the page loaded ahead: " + pages.LoginPageLoads);

        // A role name that breaks naive quoting, in every layer: JSON, script, percent-encoding.
        const string hostile = "Fox \"Q\" \\ back\nline\u2028sep \U0001F98A 狐狸";
        var role = new GameRoleData { EventName = 1, ServerId = "s1", ServerName = "Server 1", RoleId = "r-1",
                                      RoleName = hostile, RoleLevel = "7" };
        sdk.UploadGameRoleInfo(role);
        if (Frames(sdk, () => pages.RoleReply != null, "the role reached the backend")) {
            var stored = MiniJson.Member(MiniJson.Parse(pages.RoleReply), "gamerole") as string;
            var name = stored == null ? null : MiniJson.Member(MiniJson.Parse(stored), "rolename") as string;
            Check(SameUtf8(name, hostile), "the role name reached the backend byte for byte: " + name);
        }

        var order = new OrderInfo { GoodsID = "gift.6", GoodsName = "6 gems", CpOrderID = "CS-1", Amount = "6",
                                    PayCount = 1 };
        var results = new List<PaymentResult>();
        sdk.PaymentResultReceived += results.Add;
        sdk.ShowRecharge(role, order);
        Frames(sdk, () => player.Payments.Count == 1, "OnPaySuccess");
        Check(player.Payments.Count == 1 && SameUtf8(player.Payments[0], "\"支付成功\""),
              "OnPaySuccess says \"支付成功\": " + string.Join(",", player.Payments));
        Frames(sdk, () => player.Results.Count == 1, "the payment's result");
        Check(player.Results[0] == "Paid CS-1 com.fenrow.brassvale.gift.tier6 6 AppStore 1",
              "the paid result, after OnPaySuccess: " + player.Results[0]);

        // A deferred payment: nothing until someone approves it, then one OnPaySuccess.
        device.SetNextPaymentOutcome(PaymentOutcome.Deferred);
        sdk.ShowRecharge(role, new OrderInfo { GoodsID = "gift.30", GoodsName = "30 gems", CpOrderID = "CS-2",
                                               Amount = "30", PayCount = 1 });
        Frames(sdk, () => ((List<object>)MiniJson.Parse(device.UnfinishedTransactionsJson()))
                              .Any(t => MiniJson.Member(t, "state") is double && (double)MiniJson.Member(t, "state") == 4),
               "the payment is deferred");
        Check(player.Payments.Count == 1, "a deferred payment pays nothing yet");
        device.ApproveDeferredPayments();
        Frames(sdk, () => player.Payments.Count == 2, "the approved payment's OnPaySuccess");
        Check(player.Payments.Count == 2 && SameUtf8(player.Payments[1], "\"支付成功\""),
              "the approved payment: " + string.Join(",", player.Payments));
        Frames(sdk, () => player.Results.Count == 3, "the deferred payment's results");
        Check(player.Results[1] == "Waiting CS-2 com.fenrow.brassvale.gift.tier30 30 AppStore 1" &&
                  player.Results[2] == "Paid CS-2 com.fenrow.brassvale.gift.tier30 30 AppStore 2",
              "the deferred payment waited, then was paid: " + string.Join("; ", player.Results));
        Check(results.Count == 3 && results[2].Outcome == PaymentResultOutcome.Paid && results[2].IsTerminal,
              "PaymentResultReceived heard all three: " + results.Count);
        Check(player.Failures.Count == 0, "no failure callbacks: " + string.Join("; ", player.Failures));

        // A callback that throws: RunCallbacks runs the rest, then throws it.
        int before = player.Logouts;
        player.ThrowAtNextLogout = true;
        LogOutAnyway(sdk);
        LogOutAnyway(sdk);
        try {
            sdk.RunCallbacks();
            Check(false, "an exception in a callback: not thrown");
        } catch (InvalidOperationException e) {
            Check(e.Message == "from OnLogoutSuccess" && player.Logouts == before + 2,
                  "an exception in a callback comes out of RunCallbacks after the others ran: " +
                      (player.Logouts - before) + " ran");
        }

        // A scene reload: Init again is refused and the first delegate goes on hearing the
        // SDK; SetDelegate puts the new scene's delegate in place, and what waits for
        // RunCallbacks reaches it.
        var reloaded = new Player();
        Throws(Result.AlreadyInitialised, "a second Init", () => sdk.Init(reloaded));
        int heard = player.Logouts;
        LogOutAnyway(sdk);
        sdk.RunCallbacks();
        Check(player.Logouts == heard + 1 && reloaded.Logouts == 0,
              "after a refused Init the first delegate still hears the SDK: " + (player.Logouts - heard));
        LogOutAnyway(sdk);
        sdk.SetDelegate(reloaded);
        sdk.RunCallbacks();
        Check(reloaded.Logouts == 1 && player.Logouts == heard + 1,
              "the delegate put in place hears what waited: " + reloaded.Logouts + ", the old one " + (player.Logouts - heard));
        sdk.SetDelegate(player);

        Stress(sdk, player);
        if (Environment.GetEnvironmentVariable("LOMVEX_CSHARP_BENCH") == "1") Benchmark.Run(sdk);

        // A disposed Sdk no longer reaches the game; the device gives a fresh one.
        int logouts = player.Logouts;
        sdk.Dispose();
        Throws(Result.NullArgument, "a disposed Sdk", sdk.Logout);
        Sdk again = device.Sdk;
        Check(!ReferenceEquals(again, sdk) && !again.IsDisposed, "a fresh Sdk after Dispose");
        LogOutAnyway(again);
        Check(again.RunCallbacks() == 1 && player.Logouts == logouts, "callbacks of a disposed delegate are dropped");

        lock (threadsLock)
            Check(threadChecks > 10 && wrongThreads.Count == 0,
                  threadChecks + " callbacks, each on its thread; wrong: " + string.Join(", ", wrongThreads));

        // Calls with disposed handles throw instead of reaching native code.
        device.Dispose();
        Check(device.IsDisposed && again.IsDisposed, "disposing the device disposes its Sdk");
        Throws(Result.NullArgument, "an Sdk call after the device was disposed", again.Login);
        Throws(Result.NullArgument, "a property of an Sdk whose device was disposed", () => { bool b = again.IsLoggedIn; });
        Throws(Result.NullArgument, "a device call after Dispose", () => device.RunPending());
        Throws(Result.NullArgument, "the Sdk of a disposed device", () => { Sdk s = device.Sdk; });
        device.Dispose();
        Check(true, "a second Dispose does nothing");

        // A device disposed inside a callback: the call that ran it throws Destroyed. A post
        // that got no answer hears the cancellation as its device ends.
        string silent;
        var peer = SilentPeer(out silent);
        Device second = Device.Create(bundle, data);
        int answers = 0;
        string cancellation = null;
        Helpers.PostJson(silent, "{}", (reply, error) => {
            cancellation = error;
            Interlocked.Increment(ref answers);
        });
        Throws(Result.Destroyed, "a device disposed inside RunUntil", () => second.RunUntil(() => {
            second.Dispose();
            return false;
        }, 20));
        Check(second.IsDisposed && answers == 1 && cancellation != null && cancellation.Contains("-999"),
              "the post without an answer heard the cancellation once: " + answers + " " + cancellation);
        peer.Stop();
    }

    // 10,000 callbacks drained through RunCallbacks, a batch at a time, while another thread
    // allocates and forces collections: each batch must bring exactly its callbacks.
    static void Stress(Sdk sdk, Player player)
    {
        const int batches = 100, perBatch = 100;
        int stop = 0, collections = 0;
        var collecting = new ManualResetEvent(false);
        var collector = new Thread(() => {
            var garbage = new List<object>();
            while (Volatile.Read(ref stop) == 0) {
                for (int i = 0; i < 200; ++i) garbage.Add(new byte[256 + i]);
                if (garbage.Count > 4000) garbage.Clear();
                GC.Collect();
                Interlocked.Increment(ref collections);
                collecting.Set();
            }
        });
        collector.Start();
        Check(collecting.WaitOne(10000), "the collecting thread runs");
        int start = player.Logouts, wrongBatches = 0, ran = 0;
        for (int b = 0; b < batches; ++b) {
            int before = player.Logouts;
            for (int i = 0; i < perBatch; ++i) LogOutAnyway(sdk);
            int drained = sdk.RunCallbacks();
            ran += drained;
            if (drained != perBatch || player.Logouts - before != perBatch) ++wrongBatches;
        }
        Volatile.Write(ref stop, 1);
        collector.Join();
        Check(ran == batches * perBatch && player.Logouts - start == batches * perBatch && wrongBatches == 0,
              "10,000 callbacks, none lost or duplicated: ran " + ran + ", heard " + (player.Logouts - start) +
                  ", wrong batches " + wrongBatches + ", " + collections + " collections meanwhile");
    }
}
