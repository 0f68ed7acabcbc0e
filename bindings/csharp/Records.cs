// The game's records, as the C interface takes them: JSON objects whose keys are the
// records' field names; a property left null is left out (nil).
using System;
using System.Globalization;
using System.Text;

namespace Lomvex
{
    /// <summary>A role report (sdkUploadGameRoleInfo) and the role of a recharge.</summary>
    public sealed class GameRoleData
    {
        public long? EventName { get; set; }
        public string ServerId { get; set; }
        public string ServerName { get; set; }
        public string RoleId { get; set; }
        public string RoleName { get; set; }
        public string RoleBalance { get; set; }
        public string RoleLevel { get; set; }
        public string VipLevel { get; set; }
        public string PartyId { get; set; }
        public string PartyName { get; set; }
        public string RoleGender { get; set; }
        public string RolePower { get; set; }
        public string PartyRoleId { get; set; }
        public string PartyRoleName { get; set; }
        public string ProfessionId { get; set; }
        public string Profession { get; set; }
        public string FriendList { get; set; }

        /// <summary>The JSON object the C interface takes. A property holding a NUL character
        /// is refused (ArgumentException), as a string argument holding one is.</summary>
        public string ToJson()
        {
            var json = new JsonObjectWriter();
            json.Number("eventName", EventName);
            json.Text("serverId", ServerId);
            json.Text("serverName", ServerName);
            json.Text("roleId", RoleId);
            json.Text("roleName", RoleName);
            json.Text("roleBalance", RoleBalance);
            json.Text("roleLevel", RoleLevel);
            json.Text("vipLevel", VipLevel);
            json.Text("partyId", PartyId);
            json.Text("partyName", PartyName);
            json.Text("roleGender", RoleGender);
            json.Text("rolePower", RolePower);
            json.Text("partyRoleId", PartyRoleId);
            json.Text("partyRoleName", PartyRoleName);
            json.Text("professionId", ProfessionId);
            json.Text("profession", Profession);
            json.Text("friendList", FriendList);
            return json.Finish();
        }
    }

    /// <summary>What a recharge buys (SdkShowRecharge).</summary>
    public sealed class OrderInfo
    {
        public string GoodsID { get; set; }
        public string GoodsName { get; set; }
        public string CpOrderID { get; set; }
        public string Amount { get; set; }
        public string GoodsDesc { get; set; }
        public string ExtrasParams { get; set; }
        public int? PayCount { get; set; }

        /// <summary>The JSON object the C interface takes. A property holding a NUL character
        /// is refused (ArgumentException), as a string argument holding one is.</summary>
        public string ToJson()
        {
            var json = new JsonObjectWriter();
            json.Text("goodsID", GoodsID);
            json.Text("goodsName", GoodsName);
            json.Text("cpOrderID", CpOrderID);
            json.Text("amount", Amount);
            json.Text("goodsDesc", GoodsDesc);
            json.Text("extrasParams", ExtrasParams);
            json.Number("payCount", PayCount);
            return json.Finish();
        }
    }

    // A flat JSON object, member by member; null values are left out.
    internal sealed class JsonObjectWriter
    {
        private readonly StringBuilder text = new StringBuilder("{");

        // A string holding a NUL is refused as a string argument is (ArgumentException): the
        // SDK keeps its texts as C strings, which would end there.
        internal void Text(string key, string value)
        {
            if (value == null) return;
            if (value.IndexOf('\0') >= 0) throw new ArgumentException(key + " holds a NUL character", key);
            Key(key);
            Helpers.AppendJsonString(text, value);
        }

        internal void Number(string key, long? value)
        {
            if (value == null) return;
            Key(key);
            text.Append(value.Value.ToString(CultureInfo.InvariantCulture));
        }

        internal string Finish()
        {
            return text.Append('}').ToString();
        }

        private void Key(string key)
        {
            if (text.Length > 1) text.Append(',');
            Helpers.AppendJsonString(text, key);
            text.Append(':');
        }
    }
}
