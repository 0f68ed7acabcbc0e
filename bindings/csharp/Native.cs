// The C interface (lomvex_c.h) as P/Invoke declarations. Strings go in as NUL-terminated
// UTF-8 byte arrays and come out as pointers that Utf8 reads; function pointers are
// IntPtrs made once from static delegates (see Trampolines), so that nothing the garbage
// collector moves or frees is ever handed to native code.
using System;
using System.Runtime.InteropServices;

namespace Lomvex
{
    internal static class Native
    {
        // One name for the library everywhere; platforms that link native plugins into the
        // executable statically define LOMVEX_STATIC_LINK.
#if LOMVEX_STATIC_LINK
        internal const string Library = "__Internal";
#else
        internal const string Library = "lomvex-headless";
#endif

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void VoidCallback(IntPtr userData);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int DoneCallback(IntPtr userData);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void TextCallback(IntPtr userData, IntPtr text);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void TwoTextCallback(IntPtr userData, IntPtr first, IntPtr second);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void PageCalledCallback(IntPtr userData, IntPtr url, IntPtr functionName, IntPtr arguments,
                                                  UIntPtr argumentCount);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void PaymentResultCallback(IntPtr userData, IntPtr record);

        // lomvex_payment_result
        [StructLayout(LayoutKind.Sequential)]
        internal struct PaymentResultRecord
        {
            public IntPtr CpOrderId;
            public IntPtr OrderId;
            public IntPtr Product;
            public IntPtr Amount;
            public int Route;
            public int Outcome;
            public IntPtr Message;
        }

        // lomvex_page_handler
        [StructLayout(LayoutKind.Sequential)]
        internal struct PageHandler
        {
            public IntPtr UserData;
            public IntPtr PageLoaded;
            public IntPtr PageCalled;
        }

        // lomvex_delegate
        [StructLayout(LayoutKind.Sequential)]
        internal struct Delegate
        {
            public IntPtr UserData;
            public IntPtr OnInitSuccess;
            public IntPtr OnInitFailed;
            public IntPtr OnLoginSuccess;
            public IntPtr OnLoginFailed;
            public IntPtr OnPaySuccess;
            public IntPtr OnLogoutSuccess;
            public IntPtr OnChangeAccount;
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_result_text(int result);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_last_error();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void lomvex_free(IntPtr text);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_device_create(byte[] bundleDirectory, byte[] dataDirectory, int virtualClock);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void lomvex_device_destroy(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_run_pending(IntPtr device, out UIntPtr ran);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_run_for(IntPtr device, double seconds);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_run_until(IntPtr device, IntPtr done, IntPtr userData, double timeoutSeconds);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_advance(IntPtr device, double seconds);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_async(IntPtr device, IntPtr task, IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_set_page_handler(IntPtr device, ref PageHandler handler);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "lomvex_device_set_page_handler")]
        internal static extern int lomvex_device_remove_page_handler(IntPtr device, IntPtr none);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_post_to_page(IntPtr device, byte[] urlPrefix, byte[] body);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_tap(IntPtr device, byte[] className);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_choose_alert_action(IntPtr device, byte[] title);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_install_app(IntPtr device, byte[] scheme);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_set_login_page_ahead(IntPtr device, int ahead);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_device_opened_urls(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_device_describe_views(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_set_next_payment_outcome(IntPtr device, int outcome, byte[] failureDescription);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_approve_deferred_payments(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_device_decline_deferred_payments(IntPtr device, byte[] description);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_device_unfinished_transactions(IntPtr device);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_sdk_shared(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_did_finish_launching(IntPtr sdk, byte[] optionsJson);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_application_event(IntPtr sdk, int appEvent);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_handle_open_url(IntPtr sdk, byte[] url, out int handled);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_set_callback_delivery(IntPtr sdk, int delivery);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_run_callbacks(IntPtr sdk, out UIntPtr ran);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_set_init_retry(IntPtr sdk, int exponential, double baseDelay, double maxDelay,
                                                             int retryWhenNetworkReturns);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_init(IntPtr sdk, ref Delegate gameDelegate);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_set_delegate(IntPtr sdk, ref Delegate gameDelegate);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_set_payment_result_callback(IntPtr sdk, IntPtr callback, IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_set_exit_hook(IntPtr sdk, IntPtr hook, IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "lomvex_sdk_set_delegate")]
        internal static extern int lomvex_sdk_remove_delegate(IntPtr sdk, IntPtr none);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_is_initialised(IntPtr sdk);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_is_logged_in(IntPtr sdk);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_login(IntPtr sdk);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_logout(IntPtr sdk);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_change_account(IntPtr sdk);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_hide_login(IntPtr sdk);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_upload_role(IntPtr sdk, byte[] roleJson);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_sdk_show_recharge(IntPtr sdk, byte[] roleJson, byte[] orderJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int lomvex_post_json(byte[] url, byte[] bodyJson, IntPtr done, IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr lomvex_percent_decode(byte[] text);
    }
}
