// Every entry from native code into managed code: static methods (no instance for the
// collector to move or free), each kept alive by a static delegate and handed to native code
// as a function pointer made once. The user_data they get is a HandleTable id. Once the
// process or domain is ending (Lifetime), each returns at once.
using System;
using System.Runtime.InteropServices;

namespace Lomvex
{
    internal static class Trampolines
    {
        private static readonly Native.DoneCallback DoneDelegate = Done;
        private static readonly Native.VoidCallback TaskDelegate = Task;
        private static readonly Native.TextCallback PageLoadedDelegate = PageLoaded;
        private static readonly Native.PageCalledCallback PageCalledDelegate = PageCalled;
        private static readonly Native.VoidCallback InitSuccessDelegate = OnInitSuccess;
        private static readonly Native.TwoTextCallback InitFailedDelegate = OnInitFailed;
        private static readonly Native.TextCallback LoginSuccessDelegate = OnLoginSuccess;
        private static readonly Native.TextCallback LoginFailedDelegate = OnLoginFailed;
        private static readonly Native.TextCallback PaySuccessDelegate = OnPaySuccess;
        private static readonly Native.VoidCallback LogoutSuccessDelegate = OnLogoutSuccess;
        private static readonly Native.VoidCallback ChangeAccountDelegate = OnChangeAccount;
        private static readonly Native.TwoTextCallback PostDoneDelegate = PostDone;
        private static readonly Native.PaymentResultCallback PaymentResultDelegate = OnPaymentResult;
        private static readonly Native.VoidCallback ExitHookDelegate = ExitHook;
        internal static readonly IntPtr ExitHookPointer = Marshal.GetFunctionPointerForDelegate(ExitHookDelegate);
        internal static readonly IntPtr PaymentResultPointer =
            Marshal.GetFunctionPointerForDelegate(PaymentResultDelegate);

        internal static readonly IntPtr DonePointer = Marshal.GetFunctionPointerForDelegate(DoneDelegate);
        internal static readonly IntPtr TaskPointer = Marshal.GetFunctionPointerForDelegate(TaskDelegate);
        internal static readonly IntPtr PostDonePointer = Marshal.GetFunctionPointerForDelegate(PostDoneDelegate);

        internal static Native.PageHandler PageHandler(IntPtr id)
        {
            return new Native.PageHandler {
                UserData = id,
                PageLoaded = Marshal.GetFunctionPointerForDelegate(PageLoadedDelegate),
                PageCalled = Marshal.GetFunctionPointerForDelegate(PageCalledDelegate),
            };
        }

        internal static Native.Delegate Delegate(IntPtr id)
        {
            return new Native.Delegate {
                UserData = id,
                OnInitSuccess = Marshal.GetFunctionPointerForDelegate(InitSuccessDelegate),
                OnInitFailed = Marshal.GetFunctionPointerForDelegate(InitFailedDelegate),
                OnLoginSuccess = Marshal.GetFunctionPointerForDelegate(LoginSuccessDelegate),
                OnLoginFailed = Marshal.GetFunctionPointerForDelegate(LoginFailedDelegate),
                OnPaySuccess = Marshal.GetFunctionPointerForDelegate(PaySuccessDelegate),
                OnLogoutSuccess = Marshal.GetFunctionPointerForDelegate(LogoutSuccessDelegate),
                OnChangeAccount = Marshal.GetFunctionPointerForDelegate(ChangeAccountDelegate),
            };
        }

        [AOT.MonoPInvokeCallback(typeof(Native.DoneCallback))]
        private static int Done(IntPtr id)
        {
            if (Lifetime.Ending) return 1;
            try {
                var done = HandleTable.Get(id) as Func<bool>;
                return done == null || done() ? 1 : 0;
            } catch (Exception e) {
                Callbacks.Report(e);
                return 1;  // stop waiting: the exception is the answer
            }
        }

        [AOT.MonoPInvokeCallback(typeof(Native.VoidCallback))]
        private static void Task(IntPtr id)
        {
            if (Lifetime.Ending) return;
            try {
                var task = HandleTable.Take(id) as Action;
                if (task != null) task();
            } catch (Exception e) {
                Callbacks.Report(e);
            }
        }

        [AOT.MonoPInvokeCallback(typeof(Native.TwoTextCallback))]
        private static void PostDone(IntPtr id, IntPtr reply, IntPtr error)
        {
            if (Lifetime.Ending) return;
            try {
                var done = HandleTable.Take(id) as Action<string, string>;
                if (done != null) done(Utf8.Decode(reply), Utf8.Decode(error));
            } catch (Exception e) {
                Callbacks.Report(e);
            }
        }

        [AOT.MonoPInvokeCallback(typeof(Native.TextCallback))]
        private static void PageLoaded(IntPtr id, IntPtr url)
        {
            if (Lifetime.Ending) return;
            try {
                var handler = HandleTable.Get(id) as PageHandler;
                if (handler != null) handler.PageLoaded(Utf8.Decode(url));
            } catch (Exception e) {
                Callbacks.Report(e);
            }
        }

        [AOT.MonoPInvokeCallback(typeof(Native.PageCalledCallback))]
        private static void PageCalled(IntPtr id, IntPtr url, IntPtr functionName, IntPtr arguments, UIntPtr count)
        {
            if (Lifetime.Ending) return;
            try {
                var handler = HandleTable.Get(id) as PageHandler;
                if (handler == null) return;
                var values = new string[(int)count.ToUInt64()];
                for (int i = 0; i < values.Length; ++i)
                    values[i] = Utf8.Decode(Marshal.ReadIntPtr(arguments, i * IntPtr.Size));
                handler.PageCalled(Utf8.Decode(url), Utf8.Decode(functionName), values);
            } catch (Exception e) {
                Callbacks.Report(e);
            }
        }

        // Tells the delegate in place in the Sdk of `id`, if there is one.
        private static void Tell(IntPtr id, Action<SdkDelegate> call)
        {
            if (Lifetime.Ending) return;
            try {
                var sdk = HandleTable.Get(id) as Sdk;
                SdkDelegate game = sdk == null ? null : sdk.Delegate;
                if (game != null) call(game);
            } catch (Exception e) {
                Callbacks.Report(e);
            }
        }

        [AOT.MonoPInvokeCallback(typeof(Native.VoidCallback))]
        private static void OnInitSuccess(IntPtr id)
        {
            Tell(id, game => game.OnInitSuccess());
        }

        [AOT.MonoPInvokeCallback(typeof(Native.TwoTextCallback))]
        private static void OnInitFailed(IntPtr id, IntPtr replyJson, IntPtr errorJson)
        {
            Tell(id, game => game.OnInitFailed(Utf8.Decode(replyJson), Utf8.Decode(errorJson)));
        }

        [AOT.MonoPInvokeCallback(typeof(Native.TextCallback))]
        private static void OnLoginSuccess(IntPtr id, IntPtr messageJson)
        {
            Tell(id, game => game.OnLoginSuccess(Utf8.Decode(messageJson)));
        }

        [AOT.MonoPInvokeCallback(typeof(Native.TextCallback))]
        private static void OnLoginFailed(IntPtr id, IntPtr messageJson)
        {
            Tell(id, game => game.OnLoginFailed(Utf8.Decode(messageJson)));
        }

        [AOT.MonoPInvokeCallback(typeof(Native.TextCallback))]
        private static void OnPaySuccess(IntPtr id, IntPtr resultJson)
        {
            Tell(id, game => game.OnPaySuccess(Utf8.Decode(resultJson)));
        }

        [AOT.MonoPInvokeCallback(typeof(Native.VoidCallback))]
        private static void OnLogoutSuccess(IntPtr id)
        {
            Tell(id, game => game.OnLogoutSuccess());
        }

        [AOT.MonoPInvokeCallback(typeof(Native.VoidCallback))]
        private static void OnChangeAccount(IntPtr id)
        {
            Tell(id, game => game.OnChangeAccount());
        }

        // The game's exit hook: the process ends right after it, whatever it does.
        [AOT.MonoPInvokeCallback(typeof(Native.VoidCallback))]
        private static void ExitHook(IntPtr id)
        {
            if (Lifetime.Ending) return;
            try {
                var hook = HandleTable.Get(id) as Action;
                if (hook != null) hook();
            } catch (Exception e) {
                Callbacks.Report(e);
            }
        }

        [AOT.MonoPInvokeCallback(typeof(Native.PaymentResultCallback))]
        private static void OnPaymentResult(IntPtr id, IntPtr record)
        {
            if (Lifetime.Ending || record == IntPtr.Zero) return;
            var r = (Native.PaymentResultRecord)Marshal.PtrToStructure(record, typeof(Native.PaymentResultRecord));
            var result = new PaymentResult {
                CpOrderId = Utf8.Decode(r.CpOrderId) ?? "",
                OrderId = Utf8.Decode(r.OrderId) ?? "",
                Product = Utf8.Decode(r.Product) ?? "",
                Amount = Utf8.Decode(r.Amount) ?? "",
                Route = (PaymentRoute)r.Route,
                Outcome = (PaymentResultOutcome)r.Outcome,
                Message = Utf8.Decode(r.Message) ?? "",
            };
            Tell(id, game => game.OnPaymentResult(result));
            try {
                var sdk = HandleTable.Get(id) as Sdk;
                if (sdk != null) sdk.RaisePaymentResult(result);
            } catch (Exception e) {
                Callbacks.Report(e);
            }
        }
    }
}
