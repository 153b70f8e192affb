#!/usr/bin/python3
"""Prints the golden messages of message_test.cpp as C++ hex strings.

Made with an independent encoder (Debian package python3-dnspython), so the codec is checked
against bytes it did not write. Only needed to regenerate the test data, never at test time.
"""
import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def show(label, wire):
    print(f"// {label}")
    print('"' + wire.hex() + '"')


# A plain recursive query.
q = dns.message.make_query("example.com.", "A", use_edns=False)
q.id = 0x1234
show("query example.com. A", q.to_wire())

# Its answer, with a CNAME chain that compresses against the question.
r = dns.message.make_response(q)
r.flags |= dns.flags.RA
r.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "CNAME", "example.com."))
r.answer.append(dns.rrset.from_text("example.com.", 60, "IN", "A", "93.184.216.34", "93.184.216.35"))
show("answer with CNAME and two A", r.to_wire())

# A query with EDNS0 (payload 1232, DO) and a client subnet option.
q = dns.message.make_query("example.com.", "AAAA", use_edns=0, payload=1232, want_dnssec=True,
                           options=[dns.edns.ECSOption("192.0.2.0", 24)])
q.id = 0xBEEF
show("query with ECS 192.0.2.0/24", q.to_wire())

# An answer with many record types.
q = dns.message.make_query("mix.test.", "ANY", use_edns=False)
q.id = 7
r = dns.message.make_response(q)
r.flags |= dns.flags.AA
r.answer.append(dns.rrset.from_text("mix.test.", 3600, "IN", "AAAA", "2001:db8::1"))
r.answer.append(dns.rrset.from_text("mix.test.", 3600, "IN", "MX", "10 mail.mix.test."))
r.answer.append(dns.rrset.from_text("mix.test.", 3600, "IN", "TXT", '"v=spf1 -all" "second"'))
r.answer.append(dns.rrset.from_text("mix.test.", 3600, "IN", "NS", "ns1.mix.test."))
r.answer.append(dns.rrset.from_text("_sip._tcp.mix.test.", 3600, "IN", "SRV", "1 2 5060 sip.mix.test."))
r.answer.append(dns.rrset.from_text("1.2.0.192.in-addr.arpa.", 3600, "IN", "PTR", "mix.test."))
r.authority.append(dns.rrset.from_text("mix.test.", 900, "IN", "SOA",
                                       "ns1.mix.test. admin.mix.test. 2024010101 7200 3600 1209600 300"))
r.additional.append(dns.rrset.from_text("mix.test.", 3600, "IN", "CAA", '0 issue "ca.test"'))
show("answer with AAAA MX TXT NS SRV PTR SOA CAA", r.to_wire())

# An HTTPS answer with mandatory, alpn and both hints.
q = dns.message.make_query("svc.test.", "HTTPS", use_edns=False)
q.id = 0x0101
r = dns.message.make_response(q)
r.answer.append(dns.rrset.from_text(
    "svc.test.", 300, "IN", "HTTPS",
    '1 . mandatory=alpn,ipv4hint alpn="h2,h3" ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1'))
show("HTTPS answer", r.to_wire())
