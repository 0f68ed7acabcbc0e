// The SDK manager of the device's process (lomvex_sdk), the game's delegate and the page
// handler.
using System;

namespace Lomvex
{
    /// <summary>Where callbacks arrive.</summary>
    public enum CallbackDelivery
    {
        /// <summary>Init results on the backend client's completion queue, the
        /// rest on the main thread.</summary>
        AsSpecified = 0,
        /// <summary>Only inside <see cref="Sdk.RunCallbacks"/>, on its caller's thread: the
        /// recommended mode for games.</summary>
        GameQueue = 1,
        /// <summary>All on the main thread.</summary>
        MainRunLoop = 2,
    }

    /// <summary>The application's life-cycle events, forwarded by the game.</summary>
    public enum AppEvent
    {
        WillResignActive = 0,
        DidEnterBackground = 1,
        WillEnterForeground = 2,
        DidBecomeActive = 3,
        WillTerminate = 4,
    }

    /// <summary>Which way the player paid.</summary>
    public enum PaymentRoute
    {
        AppStore = 0,
        WebCashier = 1,
    }

    /// <summary>How a payment ended, or where it stands.</summary>
    public enum PaymentResultOutcome
    {
        /// <summary>Paid while the player waited (after OnPaySuccess).</summary>
        Paid = 0,
        /// <summary>Paid later: a receipt sent again, or a purchase of an earlier run.</summary>
        PaidLater = 1,
        /// <summary>Cancelled by the player, or the recharge page was closed.</summary>
        Cancelled = 2,
        /// <summary>Failed; the message says why.</summary>
        Failed = 3,
        /// <summary>The approval it waited for was declined.</summary>
        Declined = 4,
        /// <summary>Not terminal: waits for someone's approval.</summary>
        Waiting = 5,
        /// <summary>Not terminal: the backend refused the receipt; it is kept and sent again,
        /// and PaidLater may follow.</summary>
        Refused = 6,
    }

    /// <summary>A payment result record: strings are never null ("" when not known).</summary>
    public sealed class PaymentResult
    {
        public string CpOrderId { get; internal set; }
        public string OrderId { get; internal set; }
        public string Product { get; internal set; }
        public string Amount { get; internal set; }
        public PaymentRoute Route { get; internal set; }
        public PaymentResultOutcome Outcome { get; internal set; }
        public string Message { get; internal set; }
        /// <summary>Whether no other outcome follows for this attempt at the order.</summary>
        public bool IsTerminal
        {
            get { return Outcome != PaymentResultOutcome.Waiting && Outcome != PaymentResultOutcome.Refused; }
        }
    }

    /// <summary>The game's side of the SDK: override the callbacks the game wants. JSON
    /// payloads arrive as text.</summary>
    public abstract class SdkDelegate
    {
        public virtual void OnInitSuccess() {}
        /// <summary><paramref name="errorJson"/> is null when there was no transport error,
        /// otherwise an object with "domain", "code" and "description".</summary>
        public virtual void OnInitFailed(string replyJson, string errorJson) {}
        public virtual void OnLoginSuccess(string messageJson) {}
        public virtual void OnLoginFailed(string messageJson) {}
        public virtual void OnPaySuccess(string resultJson) {}
        public virtual void OnLogoutSuccess() {}
        public virtual void OnChangeAccount() {}
        /// <summary>Optional: where each payment stands, where the other callbacks arrive and
        /// after OnPaySuccess where both come. One terminal outcome per order in a run (an
        /// order the page posts again after a failure is a new attempt), Waiting or Refused
        /// before it where they apply; a paid order not yet told when the game was killed is
        /// told as PaidLater at the next start: grant goods once per OrderId.</summary>
        public virtual void OnPaymentResult(PaymentResult result) {}
    }

    /// <summary>The page side of the headless engine, called on the main thread: each page
    /// load (finished first) and each page function the SDK calls, with its arguments as
    /// strings.</summary>
    public abstract class PageHandler
    {
        public virtual void PageLoaded(string url) {}
        public virtual void PageCalled(string url, string functionName, string[] arguments) {}
    }

    /// <summary>The SDK manager of a device's process (<see cref="Device.Sdk"/>). Call it on
    /// the main thread. Disposing it stops the delegate's callbacks from reaching managed
    /// code; the native SDK belongs to the device and goes with it.</summary>
    public sealed class Sdk : IDisposable
    {
        private IntPtr handle;
        private readonly Device device;
        // The id native code calls this Sdk's delegate by: one for the Sdk's life, whichever
        // delegate is in place, so that native code never holds an id that the binding let
        // go of while the Sdk lives.
        private IntPtr delegateId;
        // The delegate in place: the one each callback reaches when it arrives.
        private volatile SdkDelegate game;
        // An Init of this Sdk was accepted.
        private bool initialised;

        internal Sdk(Device device, IntPtr handle)
        {
            this.device = device;
            this.handle = handle;
        }

        // The delegate that a callback arriving now reaches (null: none, or disposed).
        internal SdkDelegate Delegate
        {
            get { return game; }
        }

        // The native delegate table that calls this Sdk's delegate, its id registered once,
        // with the payment result callback that reaches the same delegate.
        private Native.Delegate DelegateTable()
        {
            if (delegateId == IntPtr.Zero) {
                delegateId = HandleTable.Add(this, device);
                LomvexException.Check(Native.lomvex_sdk_set_payment_result_callback(
                    Handle, Trampolines.PaymentResultPointer, delegateId));
            }
            return Trampolines.Delegate(delegateId);
        }

        // The id of the exit hook in place, if any.
        private IntPtr exitHookId;

        /// <summary>The optional exit hook (null: none): runs on the main thread when the player
        /// has confirmed the SDK's exit prompt, just before the process ends with status 0; the
        /// game saves there. The delegate is not told of the exit.</summary>
        public void SetExitHook(Action hook)
        {
            IntPtr sdk = Handle;
            IntPtr before = exitHookId;
            IntPtr id = hook == null ? IntPtr.Zero : HandleTable.Add(hook, device);
            int result = Native.lomvex_sdk_set_exit_hook(sdk, hook == null ? IntPtr.Zero : Trampolines.ExitHookPointer,
                                                         id);
            if (result != (int)Result.Ok) {
                if (id != IntPtr.Zero) HandleTable.Remove(id);
                throw LomvexException.FromLastCall(result);
            }
            exitHookId = id;
            if (before != IntPtr.Zero) HandleTable.Remove(before);
        }

        /// <summary>Raised with each payment result, after the delegate's OnPaymentResult.</summary>
        public event Action<PaymentResult> PaymentResultReceived;

        internal void RaisePaymentResult(PaymentResult result)
        {
            var handler = PaymentResultReceived;
            if (handler != null) handler(result);
        }

        private IntPtr Handle
        {
            get {
                if (handle == IntPtr.Zero) throw LomvexException.Disposed("Sdk");
                return handle;
            }
        }

        /// <summary>Whether <see cref="Dispose"/> has run (or the device was disposed).</summary>
        public bool IsDisposed
        {
            get { return handle == IntPtr.Zero; }
        }

        public void Dispose()
        {
            Invalidate();
        }

        // The handle is gone (disposed, or its device destroyed).
        internal void Invalidate()
        {
            handle = IntPtr.Zero;
            game = null;
            if (delegateId != IntPtr.Zero) HandleTable.Remove(delegateId);
            delegateId = IntPtr.Zero;
        }

        /// <summary>Forwards application:didFinishLaunchingWithOptions: (<paramref name="optionsJson"/>
        /// may be null).</summary>
        public void DidFinishLaunching(string optionsJson = null)
        {
            IntPtr sdk = Handle;
            byte[] options = Utf8.Encode(optionsJson, "optionsJson");
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_did_finish_launching(sdk, options)));
        }

        /// <summary>Forwards a life-cycle event.</summary>
        public void ApplicationEvent(AppEvent appEvent)
        {
            IntPtr sdk = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_application_event(sdk, (int)appEvent)));
        }

        /// <summary>Forwards a URL the app was asked to open; whether the SDK took it.</summary>
        public bool HandleOpenUrl(string url)
        {
            IntPtr sdk = Handle;
            byte[] text = Utf8.Encode(url, "url");
            int handled = 0;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_handle_open_url(sdk, text, out handled)));
            return handled != 0;
        }

        /// <summary>Sets where callbacks arrive; before <see cref="Init"/>.</summary>
        public void SetCallbackDelivery(CallbackDelivery delivery)
        {
            LomvexException.Check(Native.lomvex_sdk_set_callback_delivery(Handle, (int)delivery));
        }

        /// <summary>Runs the queued callbacks on this thread (<see cref="CallbackDelivery.GameQueue"/>):
        /// call it once per frame. Returns how many ran. When a callback throws, the rest
        /// still run and then this throws the exception (an AggregateException for several).</summary>
        public int RunCallbacks()
        {
            return Callbacks.GuardedCount(RunCallbacksCall, Handle);
        }

        private static readonly Callbacks.CountingCall RunCallbacksCall = Native.lomvex_sdk_run_callbacks;

        /// <summary>Initialisation retries: with <paramref name="exponential"/>, backoff with
        /// full jitter between 0 and min(maxDelay, baseDelay x 2^(failures-1)); with
        /// <paramref name="retryWhenNetworkReturns"/>, a try as soon as the network comes back.
        /// The default is every 3 seconds.</summary>
        public void SetInitRetry(bool exponential, double baseDelay, double maxDelay, bool retryWhenNetworkReturns)
        {
            LomvexException.Check(Native.lomvex_sdk_set_init_retry(Handle, exponential ? 1 : 0, baseDelay, maxDelay,
                                                                   retryWhenNetworkReturns ? 1 : 0));
        }

        /// <summary>sdkInitDelegate: installs <paramref name="game"/> and initialises. Once an
        /// initialisation is under way or has succeeded, the SDK keeps its delegate: a later
        /// call throws <see cref="LomvexException"/> with <see cref="Result.AlreadyInitialised"/>
        /// and changes nothing (the earlier delegate goes on hearing the SDK). To put another
        /// delegate in place (a scene reload), call <see cref="SetDelegate"/>.</summary>
        public void Init(SdkDelegate game)
        {
            if (game == null) throw new ArgumentNullException("game");
            IntPtr sdk = Handle;
            var table = DelegateTable();
            SdkDelegate before = this.game;
            // In place before the call: a callback may come on another thread before it returns.
            // Not while an accepted Init's delegate may still be hearing the SDK.
            bool early = !initialised;
            if (early) this.game = game;
            int result = Callbacks.Guarded(() => Native.lomvex_sdk_init(sdk, ref table));
            if (result != (int)Result.Ok) {
                if (early) this.game = before;
                if (result == (int)Result.AlreadyInitialised)
                    throw LomvexException.Refused(Result.AlreadyInitialised,
                                                  "the SDK keeps the delegate of the first Init (an initialisation is " +
                                                      "under way or succeeded); SetDelegate puts another in its place");
                throw LomvexException.FromLastCall(result);
            }
            this.game = game;
            initialised = true;
        }

        /// <summary>Puts <paramref name="game"/> in place of the delegate, on purpose: for a scene
        /// reload, where the old delegate's scene goes away. Every callback not yet delivered,
        /// those waiting for <see cref="RunCallbacks"/> included, reaches
        /// <paramref name="game"/>; null drops them. Does not initialise. Main thread.</summary>
        public void SetDelegate(SdkDelegate game)
        {
            IntPtr sdk = Handle;
            SdkDelegate before = this.game;
            this.game = game;
            int result;
            if (game == null) {
                result = Native.lomvex_sdk_remove_delegate(sdk, IntPtr.Zero);
            } else {
                var table = DelegateTable();
                result = Native.lomvex_sdk_set_delegate(sdk, ref table);
            }
            if (result != (int)Result.Ok) {
                this.game = before;
                throw LomvexException.FromLastCall(result);
            }
        }

        /// <summary>Whether initialisation has succeeded.</summary>
        public bool IsInitialised
        {
            get { return Native.lomvex_sdk_is_initialised(Handle) != 0; }
        }

        /// <summary>Whether a player is logged in.</summary>
        public bool IsLoggedIn
        {
            get { return Native.lomvex_sdk_is_logged_in(Handle) != 0; }
        }

        /// <summary>sdkLogin: throws with <see cref="Result.NotInitialised"/> before
        /// initialisation succeeded, as do Logout, ChangeAccount and HideLogin.</summary>
        public void Login()
        {
            IntPtr sdk = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_login(sdk)));
        }

        public void Logout()
        {
            IntPtr sdk = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_logout(sdk)));
        }

        public void ChangeAccount()
        {
            IntPtr sdk = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_change_account(sdk)));
        }

        public void HideLogin()
        {
            IntPtr sdk = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_hide_login(sdk)));
        }

        /// <summary>sdkUploadGameRoleInfo.</summary>
        public void UploadGameRoleInfo(GameRoleData role)
        {
            if (role == null) throw new ArgumentNullException("role");
            IntPtr sdk = Handle;
            byte[] json = Utf8.Encode(role.ToJson(), "role");
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_upload_role(sdk, json)));
        }

        /// <summary>SdkShowRecharge.</summary>
        public void ShowRecharge(GameRoleData role, OrderInfo order)
        {
            if (role == null) throw new ArgumentNullException("role");
            if (order == null) throw new ArgumentNullException("order");
            IntPtr sdk = Handle;
            byte[] roleJson = Utf8.Encode(role.ToJson(), "role"), orderJson = Utf8.Encode(order.ToJson(), "order");
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_sdk_show_recharge(sdk, roleJson, orderJson)));
        }
    }
}
