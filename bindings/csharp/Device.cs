// The headless device: the phone's stand-in on a desktop machine (lomvex_device).
using System;

namespace Lomvex
{
    /// <summary>The outcome of the next App Store payment in the device's sandbox store.</summary>
    public enum PaymentOutcome
    {
        Purchased = 0,
        Failed = 1,
        Cancelled = 2,
        /// <summary>Waits for approval: see <see cref="Device.ApproveDeferredPayments"/>.</summary>
        Deferred = 3,
    }

    /// <summary>The device: screen, main run loop, App Store and pages. Create it, use it and
    /// dispose it on the game's main thread (the one that drives the run loop). One at a
    /// time per process.</summary>
    /// <remarks>Dispose it when the game ends. A device that is never disposed lives until
    /// the process (or the application domain) ends, and is destroyed then, on the thread
    /// that ends it, before the runtime shuts down. There is no finaliser: the collector
    /// never destroys a device, and nothing is written at exit.</remarks>
    public sealed class Device : IDisposable
    {
        private IntPtr handle;
        private Sdk sdk;
        private IntPtr pageHandlerId;

        private Device(IntPtr handle)
        {
            this.handle = handle;
            Lifetime.Add(handle);
        }

        /// <summary>Makes the device over an app bundle (with Info.plist) and a data directory;
        /// with <paramref name="virtualClock"/>, time moves only through <see cref="Advance"/>.</summary>
        public static Device Create(string bundleDirectory, string dataDirectory, bool virtualClock = false)
        {
            IntPtr created = Native.lomvex_device_create(Utf8.Encode(bundleDirectory, "bundleDirectory"),
                                                         Utf8.Encode(dataDirectory, "dataDirectory"),
                                                         virtualClock ? 1 : 0);
            if (created == IntPtr.Zero) throw LomvexException.FromLastCall((int)Result.Failed);
            return new Device(created);
        }

        internal IntPtr Handle
        {
            get {
                if (handle == IntPtr.Zero) throw LomvexException.Disposed("Device");
                return handle;
            }
        }

        /// <summary>Whether <see cref="Dispose"/> has run.</summary>
        public bool IsDisposed
        {
            get { return handle == IntPtr.Zero; }
        }

        /// <summary>The SDK of this device's process: the same object until it is disposed
        /// (then a new one, with no delegate, over the same native SDK).</summary>
        public Sdk Sdk
        {
            get {
                IntPtr device = Handle;
                if (sdk == null || sdk.IsDisposed) {
                    IntPtr shared = Native.lomvex_sdk_shared(device);
                    if (shared == IntPtr.Zero) throw LomvexException.FromLastCall((int)Result.NullArgument);
                    sdk = new Sdk(this, shared);
                }
                return sdk;
            }
        }

        /// <summary>Destroys the native device; its <see cref="Sdk"/> is disposed with it.
        /// Main thread. A second call does nothing.</summary>
        public void Dispose()
        {
            if (handle == IntPtr.Zero) return;
            IntPtr device = handle;
            handle = IntPtr.Zero;
            if (sdk != null) sdk.Invalidate();
            if (Lifetime.Remove(device)) Native.lomvex_device_destroy(device);
            HandleTable.RemoveOwnedBy(this);
        }

        /// <summary>Runs the main-queue work that is due (once per frame); returns how much ran.</summary>
        public int RunPending()
        {
            return Callbacks.GuardedCount(RunPendingCall, Handle);
        }

        private static readonly Callbacks.CountingCall RunPendingCall = Native.lomvex_device_run_pending;

        /// <summary>Runs the main run loop for <paramref name="seconds"/> of real time.</summary>
        public void RunFor(double seconds)
        {
            IntPtr device = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_device_run_for(device, seconds)));
        }

        /// <summary>Runs the main run loop until <paramref name="done"/> returns true (asked
        /// on this thread between turns); throws with <see cref="Result.Timeout"/> when
        /// <paramref name="timeoutSeconds"/> pass first.</summary>
        public void RunUntil(Func<bool> done, double timeoutSeconds)
        {
            if (done == null) throw new ArgumentNullException("done");
            IntPtr device = Handle;
            IntPtr id = HandleTable.Add(done, this);
            try {
                LomvexException.Check(Callbacks.Guarded(
                    () => Native.lomvex_device_run_until(device, Trampolines.DonePointer, id, timeoutSeconds)));
            } finally {
                HandleTable.Remove(id);
            }
        }

        /// <summary>Virtual clock: moves time forward, running what falls due.</summary>
        public void Advance(double seconds)
        {
            IntPtr device = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_device_advance(device, seconds)));
        }

        /// <summary>Runs <paramref name="task"/> on the main thread at its next turn; any
        /// thread may call it while the device lives.</summary>
        public void Async(Action task)
        {
            if (task == null) throw new ArgumentNullException("task");
            IntPtr device = Handle;
            HandleTable.AddFor(task, this, id => Native.lomvex_device_async(device, Trampolines.TaskPointer, id));
        }

        /// <summary>Installs the page handler that plays the headless engine's pages; null
        /// removes it. Its methods are called on the main thread.</summary>
        public void SetPageHandler(PageHandler handler)
        {
            IntPtr device = Handle;
            IntPtr id = IntPtr.Zero;
            if (handler == null) {
                LomvexException.Check(Native.lomvex_device_remove_page_handler(device, IntPtr.Zero));
            } else {
                id = HandleTable.AddFor(handler, this, added => {
                    var table = Trampolines.PageHandler(added);
                    return Native.lomvex_device_set_page_handler(device, ref table);
                });
            }
            if (pageHandlerId != IntPtr.Zero) HandleTable.Remove(pageHandlerId);
            pageHandlerId = id;
        }

        /// <summary>The page whose address begins with <paramref name="urlPrefix"/> posts
        /// <paramref name="body"/> to the native handler, as its script would; throws with
        /// <see cref="Result.NotFound"/> when no such page is loaded.</summary>
        public void PostToPage(string urlPrefix, string body)
        {
            IntPtr device = Handle;
            byte[] prefix = Utf8.Encode(urlPrefix, "urlPrefix"), text = Utf8.Encode(body, "body");
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_device_post_to_page(device, prefix, text)));
        }

        /// <summary>Taps the first visible button in the first visible view of class
        /// <paramref name="className"/>.</summary>
        public void Tap(string className)
        {
            IntPtr device = Handle;
            byte[] name = Utf8.Encode(className, "className");
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_device_tap(device, name)));
        }

        /// <summary>Chooses the action titled <paramref name="title"/> in the newest alert.</summary>
        public void ChooseAlertAction(string title)
        {
            IntPtr device = Handle;
            byte[] text = Utf8.Encode(title, "title");
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_device_choose_alert_action(device, text)));
        }

        /// <summary>Makes URLs of <paramref name="scheme"/> openable, as an installed app would.</summary>
        public void InstallApp(string scheme)
        {
            LomvexException.Check(Native.lomvex_device_install_app(Handle, Utf8.Encode(scheme, "scheme")));
        }

        /// <summary>With <paramref name="ahead"/>, the login page is ready at the first login: once
        /// initialisation has succeeded it is loaded in a hidden view, and <c>Sdk.Login</c> shows it
        /// already loaded (the backend sees it asked for before the login). Off by default; set it
        /// before initialising.</summary>
        public void SetLoginPageAhead(bool ahead)
        {
            LomvexException.Check(Native.lomvex_device_set_login_page_ahead(Handle, ahead ? 1 : 0));
        }

        /// <summary>Every URL the SDK opened, as a JSON array of strings.</summary>
        public string OpenedUrlsJson()
        {
            return Text(Native.lomvex_device_opened_urls(Handle));
        }

        /// <summary>The view tree, one view per line.</summary>
        public string DescribeViews()
        {
            return Text(Native.lomvex_device_describe_views(Handle));
        }

        /// <summary>The outcome of the next App Store payment (later ones are purchased);
        /// <paramref name="failureDescription"/> is the store's error text for Failed (null:
        /// the store's usual text).</summary>
        public void SetNextPaymentOutcome(PaymentOutcome outcome, string failureDescription = null)
        {
            LomvexException.Check(Native.lomvex_device_set_next_payment_outcome(
                Handle, (int)outcome, Utf8.Encode(failureDescription, "failureDescription")));
        }

        /// <summary>Every deferred payment is approved; the game hears of it now.</summary>
        public void ApproveDeferredPayments()
        {
            IntPtr device = Handle;
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_device_approve_deferred_payments(device)));
        }

        /// <summary>Every deferred payment is declined with <paramref name="description"/>
        /// (null: the store's usual text); the game hears of it now.</summary>
        public void DeclineDeferredPayments(string description = null)
        {
            IntPtr device = Handle;
            byte[] text = Utf8.Encode(description, "description");
            LomvexException.Check(Callbacks.Guarded(() => Native.lomvex_device_decline_deferred_payments(device, text)));
        }

        /// <summary>The store's transactions that the app has not finished, oldest first, as a
        /// JSON array of objects with "identifier", "productIdentifier", "state" (0
        /// purchasing, 1 purchased, 2 failed, 3 restored, 4 deferred) and "applicationUsername".</summary>
        public string UnfinishedTransactionsJson()
        {
            return Text(Native.lomvex_device_unfinished_transactions(Handle));
        }

        private static string Text(IntPtr owned)
        {
            if (owned == IntPtr.Zero) throw LomvexException.Refused(Result.Failed, "the library returned no text");
            return Utf8.Take(owned);
        }
    }
}
