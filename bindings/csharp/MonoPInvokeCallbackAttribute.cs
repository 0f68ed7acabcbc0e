// Ahead-of-time compilers make a native entry point for each static method that carries an
// attribute of this name, whatever assembly declares it. Engines that declare it themselves
// build the binding with LOMVEX_ENGINE_AOT_ATTRIBUTE defined, and theirs is used.
#if !LOMVEX_ENGINE_AOT_ATTRIBUTE
using System;

namespace AOT
{
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type delegateType)
        {
            DelegateType = delegateType;
        }

        public Type DelegateType { get; private set; }
    }
}
#endif
