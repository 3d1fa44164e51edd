/* The profile-list document as list_profiles writes it for schemaversion=1.3,
 * CGI header included, one LINE() per output line. run.sh compares the
 * floors' output with the program's byte for byte before it measures, so a
 * change of the document shows up there rather than as a skewed figure. */
#ifndef BREVIX_BENCH_DOCUMENT_H
#define BREVIX_BENCH_DOCUMENT_H

#define BREVIX_NS "http://www.velquor.com/corvane/http_cgi/brevix1"

#define PROFILE_LIST_DOCUMENT(LINE) \
  LINE("Content-Type: text/xml; charset=utf-8\n") \
  LINE("\n") \
  LINE("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") \
  LINE("<BrevixResponse xmlns=\"" BREVIX_NS "\"" \
       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" SchemaVersion=\"1.3\"" \
       " xsi:schemaLocation=\"" BREVIX_NS " " BREVIX_NS "/brevix1.xsd\">\n") \
  LINE("<Success>\n") \
  LINE("<ListProfilesSuccess>\n") \
  LINE("<Profile>\n") \
  LINE("<Name>classic</Name>\n") \
  LINE("<MaxLevel>1</MaxLevel>\n") \
  LINE("</Profile>\n") \
  LINE("<Profile>\n") \
  LINE("<Name>storage</Name>\n") \
  LINE("<MaxLevel>1</MaxLevel>\n") \
  LINE("</Profile>\n") \
  LINE("<Profile>\n") \
  LINE("<Name>networkloadbalancing</Name>\n") \
  LINE("<MaxLevel>1</MaxLevel>\n") \
  LINE("</Profile>\n") \
  LINE("</ListProfilesSuccess>\n") \
  LINE("</Success>\n") \
  LINE("</BrevixResponse>\n")

#endif
